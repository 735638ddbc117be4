import { Activity, TriangleAlert } from "lucide-react";
import { useI18n } from "../i18n/useI18n";
import type { EngineConnection } from "./engineProbe";
import { engineStatusLines } from "./engineStatusLines";
import "./Banners.css";

/** Shown while the engine cannot be reached: the error text and "重新连接". */
export function EngineBanner({ connection, onRetry }: { connection: EngineConnection; onRetry: () => void }) {
  const { t } = useI18n();
  if (connection.state !== "error") return null;
  return (
    <section className="empty-state banner engine-banner" aria-labelledby="engine-banner-title">
      <Activity className="banner-icon" size={22} strokeWidth={1.8} aria-hidden="true" />
      <h2 id="engine-banner-title">{t("engine.title", "引擎未连接")}</h2>
      <p className="muted banner-detail">{connection.message}</p>
      <button type="button" className="btn btn-primary" onClick={onRetry}>
        {t("engine.retry", "重新连接")}
      </button>
    </section>
  );
}

/** Lists the engines the engine reports as unavailable, one line each. */
export function StatusBanner({ status }: { status: unknown }) {
  const { t } = useI18n();
  const lines = engineStatusLines(status, t("engine.unavailable", "引擎不可用"));
  if (lines.length === 0) return null;
  return (
    <section className="empty-state banner status-banner">
      <TriangleAlert className="banner-icon" size={18} strokeWidth={1.8} aria-hidden="true" />
      <ul className="status-lines">
        {lines.map((line, index) => (
          <li key={index}>{line}</li>
        ))}
      </ul>
    </section>
  );
}
