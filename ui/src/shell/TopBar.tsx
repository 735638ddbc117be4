import logo from "../assets/logo.png";
import { useI18n } from "../i18n/useI18n";
import type { EngineConnection } from "./engineProbe";
import "./TopBar.css";

export function TopBar({ connection }: { connection: EngineConnection }) {
  const { t } = useI18n();
  const dotClass = connection.state === "ok" ? "dot ok" : connection.state === "error" ? "dot bad" : "dot";
  const statusText =
    connection.state === "ok"
      ? t("status.connected", "引擎已连接")
      : connection.state === "error"
        ? t("status.disconnected", "引擎未连接")
        : t("status.connecting", "正在连接…");

  return (
    <header className="topbar">
      <div className="brand">
        <img className="brand-mark" src={logo} alt="" />
        <div className="brand-copy">
          <strong>Kelpa OCR</strong>
          <small>{t("brand.caption", "藏文数字化工作台")}</small>
        </div>
      </div>
      <div className="topbar-spacer" />
      <div className="connection-status">
        <span className={dotClass} aria-hidden="true" />
        <span aria-live="polite">{statusText}</span>
      </div>
    </header>
  );
}
