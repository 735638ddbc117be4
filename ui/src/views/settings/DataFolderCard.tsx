import { FolderOpen, RefreshCw } from "lucide-react";
import type { AppInfo } from "../../api/types";
import { useI18n } from "../../i18n/useI18n";

export interface DataFolderCardProps {
  info: AppInfo | null;
  busy: boolean;
  onChoose: () => void;
  onReveal: () => void;
  onRestore: () => void;
}

/** The active data folder, with the buttons that choose another, show it, or go back to the default. */
export function DataFolderCard({ info, busy, onChoose, onReveal, onRestore }: DataFolderCardProps) {
  const { t } = useI18n();
  return (
    <section className="settings-card settings-data-card">
      <strong>
        <FolderOpen size={16} strokeWidth={1.9} aria-hidden="true" />
        {t("settings.data", "本地数据目录")}
      </strong>
      <p>
        任务在 <code>jobs/</code>，书库在 <code>books/</code>。换目录只影响之后打开的数据，不会删除旧文件。
      </p>
      <code className="settings-path">{info?.dataDir ?? "正在读取…"}</code>
      <div className="settings-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={onChoose}>
          <FolderOpen size={14} strokeWidth={1.9} aria-hidden="true" />
          {t("settings.choose", "选择文件夹")}
        </button>
        <button type="button" className="btn" disabled={busy || !info} onClick={onReveal}>
          {t("settings.reveal", "在文件管理器中显示")}
        </button>
        <button type="button" className="btn" disabled={busy || !info?.usingCustomDataDir} onClick={onRestore}>
          <RefreshCw size={14} strokeWidth={1.9} aria-hidden="true" />
          {t("settings.restore", "恢复默认")}
        </button>
      </div>
      {info?.usingCustomDataDir && <p className="settings-default-dir">默认目录：{info.defaultDataDir}</p>}
    </section>
  );
}
