import { useState } from "react";
import { Activity, TriangleAlert } from "lucide-react";
import { useI18n } from "../i18n/useI18n";
import type { EngineConnection } from "./engineProbe";
import { engineStatusLines } from "./engineStatusLines";
import "./Banners.css";

/** A message longer than this shows two lines until "详情" opens it whole. */
export const CLAMPED_MESSAGE = 90;

/**
 * Shown while the engine cannot be reached: one low strip above the view, with the error text (what
 * happened and what to install, in the back end's words), its details on request, and "重新连接".
 */
export function EngineBanner({ connection, onRetry }: { connection: EngineConnection; onRetry: () => void }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  if (connection.state !== "error") return null;
  const long = connection.message.length > CLAMPED_MESSAGE;
  return (
    <section className="banner frame-banner engine-banner" aria-labelledby="engine-banner-title">
      <Activity className="banner-icon" size={18} strokeWidth={1.8} aria-hidden="true" />
      <div className="engine-banner-copy">
        <h2 id="engine-banner-title">{t("engine.title", "引擎未连接")}</h2>
        <p className={long && !open ? "muted banner-detail is-clamped" : "muted banner-detail"} title={long && !open ? connection.message : undefined}>
          {connection.message}
        </p>
      </div>
      <div className="engine-banner-actions">
        {long && (
          <button type="button" className="btn btn-small" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? t("engine.lessDetails", "收起") : t("engine.details", "详情")}
          </button>
        )}
        <button type="button" className="btn btn-primary btn-small" onClick={onRetry}>
          {t("engine.retry", "重新连接")}
        </button>
      </div>
    </section>
  );
}

/** Lists the engines the engine reports as unavailable, one line each. */
export function StatusBanner({ status }: { status: unknown }) {
  const { t } = useI18n();
  const lines = engineStatusLines(status, t("engine.unavailable", "引擎不可用"));
  if (lines.length === 0) return null;
  return (
    <section className="banner frame-banner status-banner">
      <TriangleAlert className="banner-icon" size={16} strokeWidth={1.8} aria-hidden="true" />
      <ul className="status-lines">
        {lines.map((line, index) => (
          <li key={index}>{line}</li>
        ))}
      </ul>
    </section>
  );
}
