// Tells whether the Node.js running this script is one that the page's toolchain runs on: the
// range that ui/package.json declares under "engines". Prints the version on success; otherwise one
// line naming the version found and the versions needed, and exits with status 1.
// Written for any Node.js, however old, so that an old one still gets the message.
"use strict";
var fs = require("fs");
var path = require("path");

var manifest = path.join(__dirname, "..", "ui", "package.json");
var needed = JSON.parse(fs.readFileSync(manifest, "utf8")).engines.node;
var found = process.versions.node;

function parse(text) {
  var parts = text.replace(/^v/, "").split(".");
  return [0, 1, 2].map(function (i) {
    return Number(parts[i] || 0);
  });
}

function compare(a, b) {
  for (var i = 0; i < 3; ++i) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One comparator of the forms the toolchain uses: "^X.Y.Z", ">=X.Y.Z", "X.Y.Z".
function holds(comparator, version) {
  var match = /^(\^|>=)?\s*(\d+(?:\.\d+){0,2})$/.exec(comparator);
  if (!match) throw new Error("unsupported engines range in " + manifest + ": " + needed);
  var bound = parse(match[2]);
  if (match[1] === ">=") return compare(version, bound) >= 0;
  if (match[1] === "^") return version[0] === bound[0] && compare(version, bound) >= 0;
  return compare(version, bound) === 0;
}

var version = parse(found);
var ok = needed.split("||").some(function (alternative) {
  return alternative.trim().split(/\s+/).every(function (comparator) {
    return holds(comparator, version);
  });
});
if (ok) {
  console.log(found);
} else {
  console.error("Node.js " + found + " (" + process.execPath + ") cannot build the page: its toolchain needs Node.js " +
    needed + " (Debian 12's own nodejs and npm will do; scripts/install-deps.sh installs them).");
  process.exit(1);
}
