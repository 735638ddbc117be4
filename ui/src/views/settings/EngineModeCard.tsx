import { Cloud, FolderOpen, HardDrive, Monitor } from "lucide-react";
import type { AppInfo, EngineMode, EngineStatus } from "../../api/types";
import { useI18n } from "../../i18n/useI18n";
import { localAvailable, offlineStatusLine } from "./settingsModel";

export interface EngineModeCardProps {
  info: AppInfo | null;
  engineStatus: EngineStatus | null;
  busy: boolean;
  onChoose: (mode: EngineMode) => void;
  onRevealModels: () => void;
}

/** Remote or offline recognition; the offline engine only when the engine reports it ready. */
export function EngineModeCard({ info, engineStatus, busy, onChoose, onRevealModels }: EngineModeCardProps) {
  const { t } = useI18n();
  const mode: EngineMode = info?.engineMode ?? "auto";
  const localReady = localAvailable(engineStatus);
  const options = [
    { id: "auto", name: t("settings.remote", "远程 GPU"), Icon: Cloud },
    { id: "local", name: t("settings.localEngine", "离线藏文"), Icon: HardDrive },
  ] as const;
  return (
    <section className="settings-card">
      <strong>
        <Monitor size={16} strokeWidth={1.9} aria-hidden="true" />
        {t("settings.offline", "离线藏文引擎")}
      </strong>
      <p>{t("settings.offlineHint", "默认走远程 GPU。本地 RapidOCR 必须放入藏文 ONNX 识别模型，不会用中文模型硬认藏文。")}</p>
      <div className="language-switcher" role="radiogroup" aria-label={t("settings.offline", "离线藏文引擎")}>
        {options.map(({ id, name, Icon }) => (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={mode === id}
            className={mode === id ? "language-option selected" : "language-option"}
            disabled={busy || (id === "local" && !localReady)}
            onClick={() => onChoose(id)}
          >
            <span className="language-code" aria-hidden="true">
              <Icon size={15} strokeWidth={1.9} />
            </span>
            <span>{name}</span>
          </button>
        ))}
      </div>
      <code className="settings-path">{info?.modelsDir ?? t("settings.noModelsDir", "未配置模型目录")}</code>
      <p className="settings-engine-line">
        {offlineStatusLine(engineStatus, {
          ready: t("settings.offlineReady", "已就绪"),
          checking: t("settings.offlineChecking", "正在检测本地引擎…"),
        })}
      </p>
      {info?.modelsDir && (
        <div className="settings-actions">
          <button type="button" className="btn" disabled={busy} onClick={onRevealModels}>
            <FolderOpen size={14} strokeWidth={1.9} aria-hidden="true" />
            {t("settings.revealModels", "打开模型目录")}
          </button>
        </div>
      )}
    </section>
  );
}
