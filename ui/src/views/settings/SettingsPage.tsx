import { useEffect, useRef, useState } from "react";
import {
  BookOpen,
  Cloud,
  Download,
  FolderOpen,
  HardDrive,
  Languages,
  Monitor,
  RefreshCw,
  Save,
  SlidersHorizontal,
  Square,
} from "lucide-react";
import { appInfo, engineStatus as fetchEngineStatus, resetDataDir, setDataDir, setEngineMode, setMaxPages } from "../../api/commands";
import type { AppInfo, AppLocale, EngineMode, EngineStatus, UpdateCheck } from "../../api/types";
import { confirmDialog, openDialog, openPath } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import { useI18n } from "../../i18n/useI18n";
import {
  PAGE_LIMIT_REFUSED,
  currentVersion,
  localAvailable,
  offlineStatusLine,
  pageLimitTextOf,
  parsePageLimit,
  updateLine,
} from "./settingsModel";
import "./settings.css";

export interface SettingsPageProps {
  onToast: (text: string) => void;
  update: UpdateCheck | null;
  updating: boolean;
  updateHint: string;
  updatePercent: number;
  checking: boolean;
  onStartUpdate: () => void;
  onStopUpdate: () => void;
  onCheckUpdate: () => void;
}

const DATA_DIR_QUESTION =
  "切换数据目录后应用会重启。已有任务和书库不会自动搬过去，需要的话请先自行复制 jobs 和 books 文件夹。";
const RESET_QUESTION = "恢复默认目录后应用会重启。自定义目录里的文件不会自动搬回。";

/** Asks the native OK/Cancel box; a box that cannot be shown counts as Cancel. */
async function confirmed(question: string): Promise<boolean> {
  try {
    return await confirmDialog(question);
  } catch (error) {
    console.error("confirm_failed", error);
    return false;
  }
}

/** The settings kept in settings.json, the software update and the paths the back end uses. */
export function SettingsPage(props: SettingsPageProps) {
  const { onToast } = props;
  const { locale, t, changeLocale } = useI18n();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [engineStatus, setEngineStatus] = useState<EngineStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusyState] = useState(false);
  const [pageLimitText, setPageLimitText] = useState("");
  const pageLimitField = useRef<HTMLInputElement>(null);

  // Read and set at once, so two quick presses start one action.
  const busyNow = useRef(false);
  const setBusy = (next: boolean) => {
    busyNow.current = next;
    setBusyState(next);
  };
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const takeInfo = (next: AppInfo) => {
    setInfo(next);
    setPageLimitText(pageLimitTextOf(next));
  };

  useEffect(() => {
    appInfo().then(
      (answer) => {
        if (!live.current) return;
        takeInfo(answer);
        setError(null);
      },
      (failure) => {
        if (live.current) setError(errorText(failure));
      },
    );
    fetchEngineStatus().then(
      (answer) => {
        if (live.current) setEngineStatus(answer);
      },
      () => {},
    );
  }, []);

  const chooseLocale = async (option: AppLocale) => {
    if (busyNow.current || option === locale) return;
    setBusy(true);
    try {
      const answer = await changeLocale(option);
      if (live.current) takeInfo(answer);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
    if (live.current) setBusy(false);
  };

  /** A folder change either restarts the application (no answer comes) or answers the settings. */
  const changeFolder = async (question: string, toast: string, run: () => Promise<AppInfo>) => {
    if (!(await confirmed(question))) return;
    if (busyNow.current) return;
    setBusy(true);
    setError(null);
    onToast(toast);
    try {
      const answer = await run();
      if (live.current) setInfo(answer);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
    if (live.current) setBusy(false);
  };

  const chooseFolder = async () => {
    if (busyNow.current) return;
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({
        directory: true,
        multiple: false,
        defaultPath: info?.dataDir,
        title: "选择本地数据目录",
      });
    } catch (failure) {
      if (live.current) setError(errorText(failure));
      return;
    }
    if (typeof chosen !== "string") return;
    const path = chosen;
    await changeFolder(DATA_DIR_QUESTION, "正在切换数据目录并重启…", () => setDataDir(path));
  };

  const restoreDefault = async () => {
    if (busyNow.current || !info?.usingCustomDataDir) return;
    await changeFolder(RESET_QUESTION, "正在恢复默认目录并重启…", resetDataDir);
  };

  const savePageLimit = async () => {
    if (busyNow.current) return;
    // A number field hands over an empty value for text it cannot read; that is no empty field.
    const unreadable = pageLimitField.current?.validity.badInput === true;
    const parsed = unreadable ? ({ ok: false } as const) : parsePageLimit(pageLimitText);
    if (!parsed.ok) {
      setError(PAGE_LIMIT_REFUSED);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const answer = await setMaxPages(parsed.value);
      if (live.current) {
        setInfo(answer);
        onToast("页数限制已保存");
      }
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
    if (live.current) setBusy(false);
  };

  const engineMode: EngineMode = info?.engineMode ?? "auto";
  const chooseEngineMode = async (option: EngineMode) => {
    if (busyNow.current || option === engineMode) return;
    setBusy(true);
    try {
      const answer = await setEngineMode(option);
      if (live.current) setInfo(answer);
      let status: EngineStatus | null = null;
      try {
        status = await fetchEngineStatus();
      } catch {
        status = null;
      }
      if (live.current) {
        setEngineStatus(status);
        onToast(option === "local" ? "已切换为离线藏文引擎" : "已切换为远程识别");
      }
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
    if (live.current) setBusy(false);
  };

  const reveal = async (path: string | null | undefined) => {
    if (!path) return;
    try {
      await openPath(path);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
  };

  const reading = "正在读取…";
  const localReady = localAvailable(engineStatus);

  return (
    <div className="history-page settings-view">
      <div className="settings-page">
        <header className="settings-header">
          <h1>{t("settings.title", "设置")}</h1>
          <p>{t("settings.intro", "识别文件、页面图和书库保存在本机。")}</p>
        </header>

        {error && (
          <div className="banner settings-banner" role="alert">
            {error}
          </div>
        )}

        <div className="settings-layout">
          <div className="settings-primary">
            <UpdateCard {...props} info={info} />

            <section className="settings-card settings-language-card">
              <div className="settings-card-heading">
                <span className="settings-icon" aria-hidden="true">
                  <Languages size={18} strokeWidth={1.8} />
                </span>
                <div>
                  <strong>{t("settings.language", "界面语言")}</strong>
                  <p>{t("settings.languageHint", "选择最适合你的工作语言，应用会立即更新并记住选择。")}</p>
                </div>
              </div>
              <div className="language-switcher" role="radiogroup" aria-label={t("settings.language", "界面语言")}>
                {(
                  [
                    ["zh", "中", t("settings.chinese", "简体中文")],
                    ["bo", "བོ", t("settings.tibetan", "བོད་ཡིག")],
                  ] as const
                ).map(([option, code, name]) => (
                  <button
                    key={option}
                    type="button"
                    role="radio"
                    aria-checked={locale === option}
                    className={locale === option ? "language-option selected" : "language-option"}
                    disabled={busy}
                    onClick={() => void chooseLocale(option)}
                  >
                    <span className="language-code" lang={option}>
                      {code}
                    </span>
                    <span lang={option}>{name}</span>
                  </button>
                ))}
              </div>
            </section>

            <section className="settings-card settings-data-card">
              <strong>
                <FolderOpen size={16} strokeWidth={1.9} aria-hidden="true" />
                {t("settings.data", "本地数据目录")}
              </strong>
              <p>
                任务在 <code>jobs/</code>，书库在 <code>books/</code>。换目录只影响之后打开的数据，不会删除旧文件。
              </p>
              <code className="settings-path">{info?.dataDir ?? reading}</code>
              <div className="settings-actions">
                <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void chooseFolder()}>
                  <FolderOpen size={14} strokeWidth={1.9} aria-hidden="true" />
                  {t("settings.choose", "选择文件夹")}
                </button>
                <button type="button" className="btn" disabled={busy || !info} onClick={() => void reveal(info?.dataDir)}>
                  {t("settings.reveal", "在 Finder 中显示")}
                </button>
                <button
                  type="button"
                  className="btn"
                  disabled={busy || !info?.usingCustomDataDir}
                  onClick={() => void restoreDefault()}
                >
                  <RefreshCw size={14} strokeWidth={1.9} aria-hidden="true" />
                  {t("settings.restore", "恢复默认")}
                </button>
              </div>
              {info?.usingCustomDataDir && <p className="settings-default-dir">默认目录：{info.defaultDataDir}</p>}
            </section>

            <section className="settings-card">
              <strong>
                <SlidersHorizontal size={16} strokeWidth={1.9} aria-hidden="true" />
                {t("settings.pageLimit", "单个任务页数限制")}
              </strong>
              <p>{t("settings.unlimited", "留空表示不限制页数。")}</p>
              <form
                className="settings-limit-row"
                noValidate
                onSubmit={(event) => {
                  event.preventDefault();
                  void savePageLimit();
                }}
              >
                <input
                  ref={pageLimitField}
                  className="settings-limit-input"
                  type="number"
                  min={1}
                  step={1}
                  inputMode="numeric"
                  aria-label={t("settings.pageLimit", "单个任务最大页数")}
                  placeholder={t("settings.noLimit", "不限")}
                  value={pageLimitText}
                  onChange={(event) => setPageLimitText(event.target.value)}
                />
                <button type="submit" className="btn btn-primary settings-save" disabled={busy}>
                  <Save size={14} strokeWidth={1.9} aria-hidden="true" />
                  {t("settings.save", "保存")}
                </button>
              </form>
            </section>

            <section className="settings-card">
              <strong>
                <Monitor size={16} strokeWidth={1.9} aria-hidden="true" />
                {t("settings.offline", "离线藏文引擎")}
              </strong>
              <p>
                {t(
                  "settings.offlineHint",
                  "默认走远程 GPU。本地 RapidOCR 必须放入藏文 ONNX 识别模型，不会用中文模型硬认藏文。",
                )}
              </p>
              <div className="language-switcher" role="radiogroup" aria-label={t("settings.offline", "离线藏文引擎")}>
                {(
                  [
                    ["auto", t("settings.remote", "远程 GPU")],
                    ["local", t("settings.localEngine", "离线藏文")],
                  ] as const
                ).map(([option, name]) => (
                  <button
                    key={option}
                    type="button"
                    role="radio"
                    aria-checked={engineMode === option}
                    className={engineMode === option ? "language-option selected" : "language-option"}
                    disabled={busy || (option === "local" && !localReady)}
                    onClick={() => void chooseEngineMode(option)}
                  >
                    <span className="language-code" aria-hidden="true">
                      {option === "auto" ? <Cloud size={15} strokeWidth={1.9} /> : <HardDrive size={15} strokeWidth={1.9} />}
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
                  <button type="button" className="btn" disabled={busy} onClick={() => void reveal(info.modelsDir)}>
                    <FolderOpen size={14} strokeWidth={1.9} aria-hidden="true" />
                    {t("settings.revealModels", "打开模型目录")}
                  </button>
                </div>
              )}
            </section>

            <section className="settings-card settings-details-card">
              <div className="settings-details-group">
                <h2>{t("settings.currentPath", "当前路径")}</h2>
                <PathRow label={t("settings.tasks", "任务")} value={info?.jobsDir} />
                <PathRow label={t("settings.books", "书库")} value={info?.booksDir} />
                <PathRow label={t("settings.file", "设置文件")} value={info?.settingsPath} />
              </div>
              <div className="settings-details-group">
                <h2>{t("settings.engine", "引擎")}</h2>
                <PathRow label={t("settings.version", "版本")} value={info?.version} />
                <PathRow label={t("settings.python", "Python")} value={info?.python} />
                <PathRow label={t("settings.engineDir", "引擎目录")} value={info?.engineDir} />
                <PathRow label={t("settings.models", "模型目录")} value={info?.modelsDir} />
              </div>
            </section>
          </div>

          <aside className="settings-aside">
            <span className="settings-aside-mark" aria-hidden="true">
              <BookOpen size={20} strokeWidth={1.7} />
            </span>
            <h2>{t("settings.asideTitle", "藏文数字化，从容而准确。")}</h2>
            <p>
              {t("settings.asideBody", "你的文件与识别结果保存在本机。这里可以调整界面语言、批次页数和本地存储位置。")}
            </p>
            <p className="settings-aside-note">
              <Monitor size={14} strokeWidth={1.8} aria-hidden="true" />
              {t("settings.localOnly", "设置保存在这台设备上")}
            </p>
          </aside>
        </div>
      </div>
    </div>
  );
}

function PathRow({ label, value }: { label: string; value: string | null | undefined }) {
  return (
    <p>
      <span>{label}</span>
      <code>{value || "—"}</code>
    </p>
  );
}

function UpdateCard({
  update,
  updating,
  updateHint,
  updatePercent,
  checking,
  onStartUpdate,
  onStopUpdate,
  onCheckUpdate,
  info,
}: SettingsPageProps & { info: AppInfo | null }) {
  const line = updateLine(update);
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
          <div
            className="update-track"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            aria-label={updateHint}
          >
            <div style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
      <div className="settings-actions">
        <button type="button" className="btn" disabled={checking || updating} onClick={onCheckUpdate}>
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
