import { Icon } from "./Icon";

/** The composer's "ファイルを添付" button; without a click handler it only stands disabled. */
export function AttachButton({ disabled, title, onClick }: { disabled: boolean; title?: string; onClick?: () => void }) {
  return (
    <button type="button" class="attach" title={title} disabled={disabled} onClick={onClick}>
      <Icon name="paperclip" size={18} />
      ファイルを添付
    </button>
  );
}
