// Every Japanese character of the built page has a glyph on this machine: for the stylesheet's root
// font family (with the document's language, ja), fontconfig's fallback order is asked which font
// draws each character; a character that no font in that order covers would show as an empty box.
// Emoji in chat texts are checked the same way here, and drawn in the real window by
// tests/host/program_smoke.mjs.
// Usage: node fonts.mjs UI_DIST
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

const dist = process.argv[2];
const assets = path.join(dist, "assets");
const read = (extension) =>
  fs.readdirSync(assets).filter((name) => name.endsWith(extension))
    .map((name) => fs.readFileSync(path.join(assets, name), "utf8")).join("\n");

// Kana, CJK punctuation and ideographs, full-width forms.
const JAPANESE = /[\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/gu;

function rootFamilies(css) {
  const match = /:root\s*\{[^}]*?font-family:\s*([^;}]+)/.exec(css);
  assert.ok(match, "the stylesheet sets no root font family");
  return match[1].split(",").map((name) => name.trim().replace(/^["']|["']$/g, ""));
}

// fontconfig's pattern syntax gives '-', ',', ':' and '\' a meaning of their own.
const escapeFamily = (name) => name.replace(/[-,:\\]/g, (c) => `\\${c}`);

// Fonts in fontconfig's order for the families, each with its character ranges.
function fallbackOrder(families) {
  const pattern = `${families.map(escapeFamily).join(",")}:lang=ja`;
  const out = execFileSync("fc-match", ["-s", "--format", "%{file}\\t%{charset}\\n", pattern], { encoding: "utf8" });
  return out.trim().split("\n").filter(Boolean).map((line) => {
    const [file, charset = ""] = line.split("\t");
    const ranges = charset.split(" ").filter(Boolean).map((range) => {
      const [low, high = low] = range.split("-").map((hex) => parseInt(hex, 16));
      return [low, high];
    });
    return { file, covers: (code) => ranges.some(([low, high]) => code >= low && code <= high) };
  });
}

test("every Japanese character of the page is drawn by a font fontconfig picks for its font family", () => {
  const characters = [...new Set(read(".js").match(JAPANESE) ?? [])];
  assert.ok(characters.length > 100, `the page's texts were not found in ${assets}`);
  const fonts = fallbackOrder(rootFamilies(read(".css")));
  const drawnBy = new Map();
  const missing = [];
  for (const character of characters) {
    const font = fonts.find((candidate) => candidate.covers(character.codePointAt(0)));
    if (font) drawnBy.set(font.file, (drawnBy.get(font.file) ?? 0) + 1);
    else missing.push(character);
  }
  for (const [file, count] of drawnBy) console.log(`# ${count} characters from ${file}`);
  assert.equal(missing.length, 0,
    `${missing.length} of ${characters.length} Japanese characters have no font (install fonts-noto-cjk): ${missing.join("")}`);
});

test("emoji in a chat text are drawn by a font fontconfig picks for the page's font family", () => {
  const fonts = fallbackOrder(rootFamilies(read(".css")));
  for (const emoji of ["👍", "🎉", "😀"]) {
    const font = fonts.find((candidate) => candidate.covers(emoji.codePointAt(0)));
    assert.ok(font, `${emoji} has no font (install fonts-noto-color-emoji)`);
    console.log(`# ${emoji} from ${font.file}`);
  }
});
