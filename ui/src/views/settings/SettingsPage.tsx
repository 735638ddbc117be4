import { useEffect, useRef, useState } from "react";
import { appInfo, resetDataDir, setDataDir, setMaxPages } from "../../api/commands";
import type { AppInfo, AppLocale } from "../../api/types";
import { openDialog, openPath } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import { useMountedRef } from "../../hooks/useMountedRef";
import { useI18n } from "../../i18n/useI18n";
import { confirmAsked } from "../../lib/confirmLeave";
import { DataFolderCard } from "./DataFolderCard";
import { EngineCard } from "./EngineCard";
import { LanguageCard } from "./LanguageCard";
import { PageLimitCard } from "./PageLimitCard";
import { PathsCard } from "./PathsCard";
import { SettingsAside } from "./SettingsAside";
import { PAGE_LIMIT_REFUSED, pageLimitTextOf, parsePageLimit } from "./settingsModel";
import { UpdateCard, type UpdateCardProps } from "./UpdateCard";
import { useEngineWatch } from "./useEngineWatch";
import "./settings.css";

/** The update's state and controls come from the shell and go on to the update card. */
export interface SettingsPageProps extends Omit<UpdateCardProps, "info"> {
  onToast: (text: string) => void;
}

const DATA_DIR_QUESTION =
  "切换数据目录后应用会重启。已有任务和书库不会自动搬过去，需要的话请先自行复制 jobs 和 books 文件夹。";
const RESET_QUESTION = "恢复默认目录后应用会重启。自定义目录里的文件不会自动搬回。";

/** The settings kept in settings.json, the software update and the paths the back end uses. */
export function SettingsPage(props: SettingsPageProps) {
  const { onToast } = props;
  const { locale, t, changeLocale } = useI18n();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const engine = useEngineWatch();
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
  const live = useMountedRef();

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
    if (!(await confirmAsked(question))) return;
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

  const reveal = async (path: string | null | undefined) => {
    if (!path) return;
    try {
      await openPath(path);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
  };

  return (
    <div className="view-page settings-view">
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
            <LanguageCard busy={busy} onChoose={(option) => void chooseLocale(option)} />
            <DataFolderCard
              info={info}
              busy={busy}
              onChoose={() => void chooseFolder()}
              onReveal={() => void reveal(info?.dataDir)}
              onRestore={() => void restoreDefault()}
            />
            <PageLimitCard
              text={pageLimitText}
              busy={busy}
              fieldRef={pageLimitField}
              onChange={setPageLimitText}
              onSave={() => void savePageLimit()}
            />
            <EngineCard
              info={info}
              engineStatus={engine.status}
              engineError={engine.error}
              busy={busy}
              onRevealModels={() => void reveal(info?.modelsDir)}
            />
            <PathsCard info={info} />
          </div>
          <SettingsAside />
        </div>
      </div>
    </div>
  );
}
