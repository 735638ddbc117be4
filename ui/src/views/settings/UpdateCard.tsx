import { Download, RefreshCw, Square } from "lucide-react";
import type { AppInfo, UpdateCheck } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { currentVersion, updateLine, updatesConfigured } from "./settingsModel";

export interface UpdateCardProps {
  update: UpdateCheck | null;
  updating: boolean;
  updateHint: string;
  updatePercent: number;
  checking: boolean;
  onStartUpdate: () => void;
  onStopUpdate: () => void;
  onCheckUpdate: () => void;
  info: AppInfo | null;
}

/** The software update: the version, what a check found, and the download run by the shell. */
export function UpdateCard({
  update,
  updating,
  updateHint,
  updatePercent,
  checking,
  onStartUpdate,
  onStopUpdate,
  onCheckUpdate,
  info,
}: UpdateCardProps) {
  const line = updateLine(update);
  const configured = updatesConfigured(update);
  const percent = Math.min(100, Math.max(0, updatePercent));
  return (
    <section className="settings-card settings-update-card" aria-label="软件更新">
      <strong>
        <Download size={16} strokeWidth={1.9} aria-hidden="true" />
        软件更新
      </strong>
      <p>当前版本 {currentVersion(update, info)}</p>
      {line && <p>{line}</p>}
      {updating && (
        <div className="update-progress">
          <span className="muted" aria-live="polite">
            {updateHint}
          </span>
          <ProgressBar value={percent} width={`${percent}%`} label={updateHint} className="update-track" />
        </div>
      )}
      <div className="settings-actions">
        <button type="button" className="btn" disabled={checking || updating || !configured} onClick={onCheckUpdate}>
          <RefreshCw size={14} strokeWidth={1.9} aria-hidden="true" />
          {checking ? "正在检查…" : "检查更新"}
        </button>
        {update?.available && !updating && (
          <button type="button" className="btn btn-primary" onClick={onStartUpdate}>
            <Download size={14} strokeWidth={1.9} aria-hidden="true" />
            下载并安装
          </button>
        )}
        {updating && (
          <button type="button" className="btn" onClick={onStopUpdate}>
            <Square size={12} strokeWidth={2} aria-hidden="true" />
            停止
          </button>
        )}
      </div>
    </section>
  );
}
