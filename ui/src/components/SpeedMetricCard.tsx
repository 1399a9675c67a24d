import { formatFigure, metricSummary } from "../speed-display";
import type { Metric } from "../types";

/** The figures of one direction of a speed check. */
export function SpeedMetricCard({ title, metric }: { title: string; metric: Metric | null }) {
  const average = metric?.averageMbps;
  return (
    <section class="speed-metric" aria-label={title}>
      <h3>{title}</h3>
      <div class="speed-rate">
        {formatFigure(metric?.currentMbps)} <span>Mbps</span>
      </div>
      <p>現在の速度{metric?.complete && "（最終区間）"}</p>
      <div class="speed-average">
        平均 <strong>{formatFigure(average)} Mbps</strong>
      </div>
      <p>{formatFigure(average === undefined ? undefined : average / 8)} MB/s</p>
      <p>{metricSummary(metric)}</p>
    </section>
  );
}
