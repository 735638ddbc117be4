import { useCallback, useReducer, useRef, useState } from "react";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { useMediaQuery } from "../hooks/useMediaQuery";
import { useToast } from "../hooks/useToast";
import { confirmLeaveAfterSaves } from "../lib/confirmLeave";
import { EntryWorkspace } from "../views/EntryWorkspace";
import { GuidePage } from "../views/GuidePage";
import { EbookStudio } from "../views/ebook/EbookStudio";
import { HistoryPage } from "../views/history/HistoryPage";
import { SettingsPage } from "../views/settings/SettingsPage";
import { EngineBanner, StatusBanner } from "./Banners";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";
import {
  entryJobId,
  filesRequest,
  initialShellState,
  navigation,
  openRequest,
  shellReducer,
  type ShellAction,
  type ShellState,
} from "./shellState";
import { useEngineConnection } from "./useEngineConnection";
import { useOpenedFiles } from "./useOpenedFiles";
import { useUpdateState } from "./useUpdateState";
import type { ViewId } from "./views";
import "./AppShell.css";

/** At this window width and below the sidebar starts folded. */
export const NARROW_WINDOW = 1000;

/**
 * The root of the interface: the frame every view shares and the state that outlives a view. Views
 * are mounted only while shown.
 */
export function AppShell() {
  const [shell, dispatchShell] = useReducer(shellReducer, initialShellState);
  // The shell as of the latest action, also before it has drawn again. Navigation waits for the
  // unsaved-edits question and must decide on the state of that moment; a question asked after a save
  // has settled reads the bench's unsaved mark here as the bench last reported it.
  const shellNow = useRef<ShellState>(shell);
  const dispatch = useCallback((action: ShellAction) => {
    shellNow.current = shellReducer(shellNow.current, action);
    dispatchShell(action);
  }, []);
  const onDirty = useCallback((dirty: boolean) => dispatch({ type: "dirty", dirty }), [dispatch]);
  // Text saved as its field lost the focus (to the click that navigates) is not unsaved.
  const confirm = useCallback(() => confirmLeaveAfterSaves(() => shellNow.current.dirty), []);
  const apply = useCallback(
    (action: ShellAction | null) => {
      if (action) dispatch(action);
    },
    [dispatch],
  );

  const toast = useToast();
  const engine = useEngineConnection();
  // The sidebar folds to icons by itself in a narrow window, until the user folds or unfolds it.
  const narrow = useMediaQuery(`(max-width: ${NARROW_WINDOW}px)`);
  const [sidebarFolded, setSidebarFolded] = useState<boolean | null>(null);
  const collapsed = sidebarFolded ?? narrow;
  const update = useUpdateState(toast.show);

  const navigate = useCallback(
    async (target: ViewId) => apply(await navigation(shellNow.current, target, confirm)),
    [apply, confirm],
  );

  // A job chosen in the history or the ebook view opens in the entry of its mode.
  const open = useCallback(
    async (jobId: string, mode: string, page: number | null = null) =>
      apply(await openRequest(shellNow.current, jobId, mode, page, confirm)),
    [apply, confirm],
  );

  // Files given to the program go to the entry that fits, as if dropped on it.
  useOpenedFiles(
    useCallback(
      (paths: string[]) => void filesRequest(shellNow.current, paths, confirm).then(apply),
      [apply, confirm],
    ),
  );

  const updateHint =
    update.update?.available && shell.view !== "settings" ? `有新版本 ${update.update.latest}，到设置里更新` : null;

  return (
    <ErrorBoundary>
      <div className="app">
        <TopBar connection={engine.connection} />
        <div className="app-body">
          <Sidebar
            view={shell.view}
            onNavigate={(target) => void navigate(target)}
            updateHint={updateHint}
            collapsed={collapsed}
            onToggle={() => setSidebarFolded(!collapsed)}
          />
          <main className="main" role="main">
            <EngineBanner connection={engine.connection} onRetry={engine.reconnect} />
            <StatusBanner status={engine.status} />
            <CurrentView
              shell={shell}
              dispatch={dispatch}
              onDirtyChange={onDirty}
              onToast={toast.show}
              onOpen={(jobId, mode, page) => void open(jobId, mode, page ?? null)}
              update={update}
            />
          </main>
        </div>
        {toast.message && (
          <div className="toast" role="status">
            {toast.message}
          </div>
        )}
        {update.updating && update.update && (
          <div className="update-footer" role="status">
            <span>正在下载 {update.update.latest}</span>
            <button type="button" onClick={update.onStopUpdate}>
              停止
            </button>
          </div>
        )}
      </div>
    </ErrorBoundary>
  );
}

interface CurrentViewProps {
  shell: ShellState;
  dispatch: (action: ShellAction) => void;
  onDirtyChange: (dirty: boolean) => void;
  onToast: (text: string) => void;
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
  update: ReturnType<typeof useUpdateState>;
}

function CurrentView({ shell, dispatch, onDirtyChange, onToast, onOpen, update }: CurrentViewProps) {
  const view = shell.view;
  // Stable callbacks: the entry's effects depend on them.
  const onConsume = useCallback(() => dispatch({ type: "consume" }), [dispatch]);
  const onJobId = useCallback((jobId: string | null) => dispatch({ type: "jobId", jobId }), [dispatch]);
  const onFilesTaken = useCallback(() => dispatch({ type: "filesTaken" }), [dispatch]);
  switch (view) {
    case "tibetan":
    case "books":
      // One instance per entry: switching entries starts the other afresh.
      return (
        <EntryWorkspace
          key={view}
          mode={view}
          onToast={onToast}
          jobId={entryJobId(shell, view)}
          openPage={shell.openPage}
          onConsume={onConsume}
          onJobId={onJobId}
          onDirtyChange={onDirtyChange}
          openFiles={shell.openFiles}
          onFilesTaken={onFilesTaken}
        />
      );
    case "ebook":
      return <EbookStudio onToast={onToast} onOpen={onOpen} />;
    case "history":
      return <HistoryPage onToast={onToast} onOpen={onOpen} />;
    case "guide":
      return <GuidePage />;
    case "settings":
      return <SettingsPage onToast={onToast} {...update} />;
  }
}
