import { FolderOpen, Monitor } from "lucide-react";
import type { AppInfo, EngineStatus } from "../../api/types";
import { useI18n } from "../../i18n/useI18n";
import { localModelPath, offlineStatusLine } from "./settingsModel";

export interface EngineCardProps {
  info: AppInfo | null;
  engineStatus: EngineStatus | null;
  /** Why the engine could not be asked, when the last question failed. */
  engineError?: string | null;
  busy: boolean;
  onRevealModels: () => void;
}

/**
 * What recognises the pages: always tesseract on this computer with its Tibetan model, and on woodblock pages
 * the model trained for them wherever bod is unsure. The card says so, shows whether the engine is
 * ready and the model files it reads, and where a model of the user's own would go. The stored
 * engine mode changes nothing in recognition, so nothing here offers it.
 */
export function EngineCard({ info, engineStatus, engineError = null, busy, onRevealModels }: EngineCardProps) {
  const { t } = useI18n();
  const checking = t("settings.offlineChecking", "正在检测本地引擎…");
  // A model path the engine did not name is missing once the engine has answered or failed to.
  const shown = (path: string | null, missing: string) => path ?? (engineStatus || engineError ? missing : checking);
  return (
    <section className="settings-card" aria-label={t("settings.offline", "离线藏文引擎")}>
      <strong>
        <Monitor size={16} strokeWidth={1.9} aria-hidden="true" />
        {t("settings.offline", "离线藏文引擎")}
      </strong>
      <p>
        {t(
          "settings.offlineHint",
          "每一页都在这台电脑上由 tesseract 用藏文模型（bod）逐行识别；木刻版页上 bod 没有把握的行，改用为木刻本训练的模型再识别。文件不会上传。",
        )}
      </p>
      {engineError ? (
        <p className="settings-engine-line fail-text" role="status">
          {t("settings.engineDown", "引擎无法使用")}：{engineError}
        </p>
      ) : (
        <p className="settings-engine-line" role="status">
          {offlineStatusLine(engineStatus, { ready: t("settings.offlineReady", "已就绪"), checking })}
        </p>
      )}
      <span className="settings-label">{t("settings.modelFile", "使用中的藏文模型")}</span>
      <code className="settings-path">{shown(localModelPath(engineStatus), t("settings.noModel", "未找到藏文模型"))}</code>
      <span className="settings-label">{t("settings.woodblockModelFile", "木刻版另用的木刻本模型")}</span>
      <code className="settings-path">
        {shown(
          localModelPath(engineStatus, "woodblockModelPath"),
          t("settings.noWoodblockModel", "未找到木刻本模型，木刻版页只用藏文模型识别"),
        )}
      </code>
      <span className="settings-label">{t("settings.models", "模型目录")}</span>
      <code className="settings-path">{info?.modelsDir ?? t("settings.noModelsDir", "未配置模型目录")}</code>
      <p className="settings-engine-note">
        {t("settings.modelsHint", "模型目录里放有 bod.traineddata 时，识别改用这份模型；否则用 tesseract 自带的藏文模型。")}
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
