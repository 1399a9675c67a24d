import type { MainModel } from "../main-state";
import { TransferCard } from "./TransferCard";

/** The cards of `trayTransfers`: a strip under the chat, or the whole column on the transfers page. */
export function TransferTray({ m }: { m: MainModel }) {
  const transfers = m.trayTransfers.value;
  if (transfers.length === 0) return null;
  return (
    <section aria-label="ファイル転送一覧" class={m.view.value === "transfers" ? "transfer-tray full" : "transfer-tray"}>
      {transfers.map((transfer) => (
        <TransferCard key={transfer.transferId} m={m} transfer={transfer} />
      ))}
    </section>
  );
}
