import type { Signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { Icon } from "./Icon";

export function PreviewBanner({ children }: { children: ComponentChildren }) {
  return <div class="preview">{children}</div>;
}

export function ErrorBar({ text }: { text: Signal<string> }) {
  if (text.value === "") return null;
  return (
    <div class="alert" role="alert">
      <span>{text.value}</span>
      <button type="button" aria-label="エラーを閉じる" onClick={() => (text.value = "")}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}

export function NoticeBar({ text }: { text: Signal<string> }) {
  if (text.value === "") return null;
  return (
    <div class="notice" role="status">
      <span>{text.value}</span>
      <button type="button" aria-label="通知を閉じる" onClick={() => (text.value = "")}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}
