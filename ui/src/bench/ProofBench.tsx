import { useCallback, useEffect, useReducer, useRef, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { ChevronLeft, ChevronRight, Copy, FilePlus2, Minus, Plus, RotateCcw, Square, StretchHorizontal } from "lucide-react";
import { savePageText } from "../api/commands";
import { currentPage, jobStateLabel } from "../api/jobState";
import type { JobRecord, OcrMode } from "../api/types";
import { writeClipboardText } from "../bridge/bridge";
import { errorText } from "../bridge/errors";
import { ProgressBar } from "../components/ProgressBar";
import { useLatestRef } from "../hooks/useLatestRef";
import { confirmLeaveAfterSaves } from "../lib/confirmLeave";
import { trackSave } from "../lib/pendingSaves";
import { BENCH_ACTIONS, type BenchActionContext, type BenchActionName } from "./actions";
import { benchArrangement, benchGrid, splitAfterKey, splitAtPointer, type BenchArrangement } from "./benchLayout";
import { READ_ONLY_HINT, READ_ONLY_NOTE, benchModel, parsePageNumber, progressBarWidth } from "./benchModel";
import { pageBlocks } from "./blocks";
import { BlockProofreader } from "./BlockProofreader";
import { ImagePane } from "./ImagePane";
import { JobExportButtons } from "./JobExportButtons";
import { PechaPreview } from "../pecha/PechaPreview";
import { pechaSourceText } from "../pecha/pechaLayout";
import { PageTextEditor } from "./PageTextEditor";
import { PageThumb } from "./PageThumb";
import { StructuredView } from "./StructuredView";
import { benchViewOn, benchViewReducer, initialBenchView, type BenchTab } from "./benchView";
import { hasUnsavedEdits, shownPageText } from "./pageEdits";
import { useAutosave } from "./useAutosave";
import { useBenchKeys } from "./useBenchKeys";
import { usePageEdits } from "./usePageEdits";
import { useSyncedScroll } from "./useSyncedScroll";
import { zoomLabel } from "./zoom";
import "./ProofBench.css";

/** The right-pane views and the jobs they are offered for. */
const TABS: { id: BenchTab; label: string; modes: OcrMode[] }[] = [
  { id: "proof", label: "对照", modes: ["tibetan", "books"] },
  { id: "pecha", label: "Pecha", modes: ["tibetan"] },
  { id: "markdown", label: "结构", modes: ["books"] },
];

export interface ProofBenchProps {
  job: JobRecord;
  pageIndex: number;
  onPageIndex: (index: number) => void;
  onSaved: (job: JobRecord) => void;
  onToast: (text: string) => void;
  onRetryPage?: (index: number) => void;
  retryingPage: number | null;
  onCancel?: () => void;
  onRetryAll?: () => void;
  onNewFile?: () => void;
  onDirtyChange: (dirty: boolean) => void;
  bookSlot?: ReactNode;
}

/**
 * One job page by page: thumbnails, the page image and the page's text side by side. The entry mounts
 * a new bench for every job, so tab, zoom, highlight and image state start afresh with each job.
 */
export function ProofBench(props: ProofBenchProps) {
  const { job, pageIndex, onPageIndex, onSaved, onToast, onDirtyChange } = props;
  const model = benchModel(job, pageIndex);
  const page = model.page;
  const blocks = pageBlocks(page);
  // The page's size as recognition measured it; null until it has.
  const dimensions = page?.dimensions ?? null;
  const knownSize = dimensions && dimensions.width > 0 && dimensions.height > 0 ? dimensions : null;
  const synced = blocks.length > 0 && knownSize !== null;

  const { edits, dispatch: dispatchEdit, now: editsNow } = usePageEdits(onDirtyChange);
  const unsavedNow = useCallback(() => hasUnsavedEdits(editsNow()), [editsNow]);
  const draft = shownPageText(edits, page?.text ?? "");
  const textDirty = edits.typed !== null;

  const shownIndex = page?.index;
  const [viewState, dispatchView] = useReducer(benchViewReducer, shownIndex, initialBenchView);
  const view = benchViewOn(viewState, shownIndex);
  const { tab, activeBlock, zoom, split } = view;
  // Another page: the keys that belong to one page are dropped, so they do not come back with it.
  useEffect(() => dispatchView({ type: "pageShown", page: shownIndex }), [shownIndex]);
  const setActiveBlock = useCallback((id: string | null) => dispatchView({ type: "activeBlock", page: shownIndex, id }), [shownIndex]);
  const setSplit = (arrangement: BenchArrangement, share: number) =>
    dispatchView({ type: "split", page: shownIndex, arrangement, share });

  // The job and page as shown now, for a save that fires after the drawing that set it up.
  const shown = useLatestRef({ job, pageIndex });

  const imagePane = useRef<HTMLDivElement>(null);
  const imageWrapper = useRef<HTMLDivElement>(null);
  const resultPane = useRef<HTMLDivElement>(null);
  const thumbs = useRef<HTMLDivElement>(null);
  const sync = useSyncedScroll({ blocks, page, synced, imagePane, imageWrapper, resultPane, setActiveBlock });
  const body = useRef<HTMLDivElement>(null);

  const arrangement = benchArrangement(job.mode);
  // A job being recognised refuses text edits: its finished pages are shown read-only until it ends.
  const readOnly = model.active;

  const save = async (text: string) => {
    const target = currentPage(shown.current.job, shown.current.pageIndex);
    if (!target) return;
    dispatchEdit({ type: "saveStarted" });
    let stored = false;
    try {
      onSaved(await trackSave(savePageText(shown.current.job.id, target.index, text)));
      stored = true;
    } catch (error) {
      onToast(`保存失败：${errorText(error)}`);
    }
    dispatchEdit({ type: "saveAnswered", text, stored });
  };
  const autosave = useAutosave((text) => void save(text));

  const changeText = (text: string) => {
    dispatchEdit({ type: "typed", text });
    autosave.change(text);
  };
  const leaveText = () => {
    autosave.cancel();
    const typed = editsNow().typed;
    if (typed !== null) void save(typed);
  };

  const discardEdits = () => {
    autosave.cancel();
    dispatchEdit({ type: "discarded" });
  };
  const setBlocksUnsaved = useCallback((unsaved: boolean) => dispatchEdit({ type: "blocksUnsaved", unsaved }), [dispatchEdit]);

  const goToPage = async (index: number) => {
    if (!shown.current.job.pages.some((p) => p.index === index)) return;
    // Text saved as its field lost the focus (to the click that brought us here) is not unsaved.
    if (!(await confirmLeaveAfterSaves(unsavedNow))) return;
    if (unsavedNow()) discardEdits();
    onPageIndex(index);
  };

  const copyPage = async () => {
    const text = blocks.length > 0 ? blocks.map((block) => block.text).join("\n") : draft;
    try {
      await writeClipboardText(text);
      onToast("已复制本页");
    } catch (error) {
      onToast(`复制失败：${errorText(error)}`);
    }
  };

  const newFile = async () => {
    if (!(await confirmLeaveAfterSaves(unsavedNow))) return;
    discardEdits();
    props.onNewFile?.();
  };

  const ctx: BenchActionContext = {
    model,
    pageIndex,
    pageCount: job.pages.length,
    retryingPage: props.retryingPage,
    hasText: draft !== "" || blocks.length > 0,
    goToPage: (index) => void goToPage(index),
    copyPage: () => void copyPage(),
    cancel: props.onCancel,
    retryAll: props.onRetryAll,
    retryPage: props.onRetryPage,
    newFile: props.onNewFile ? () => void newFile() : undefined,
  };
  useBenchKeys(ctx);

  const onImageLoadStart = useCallback(() => {
    if (imagePane.current) imagePane.current.scrollTop = 0;
    if (resultPane.current) resultPane.current.scrollTop = 0;
    thumbs.current?.querySelector(".bench-thumb.is-current")?.scrollIntoView?.({ block: "nearest" });
  }, []);

  if (!page) return null;

  const onSplitterPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const handle = event.currentTarget;
    handle.setPointerCapture?.(event.pointerId);
    const move = (moved: PointerEvent) => {
      const box = body.current?.getBoundingClientRect();
      if (box) setSplit(arrangement, splitAtPointer(arrangement, box, moved.clientX, moved.clientY));
    };
    const end = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", end);
      handle.removeEventListener("pointercancel", end);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", end);
    handle.addEventListener("pointercancel", end);
  };
  const onSplitterKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const next = splitAfterKey(arrangement, split[arrangement], event.key);
    if (next === null) return;
    event.preventDefault();
    setSplit(arrangement, next);
  };

  /**
   * The button of an action; `iconOnly` draws the icon and gives the label to assistive technology.
   * The others show their label while the toolbar has room; in a narrow toolbar only the icon shows,
   * the label becoming the tooltip (the button keeps it as its name).
   */
  const actionButton = (name: BenchActionName, icon: ReactNode, iconOnly = false) => {
    const action = BENCH_ACTIONS[name];
    if (!action.shown(ctx)) return null;
    const label = action.label(ctx);
    return (
      <button
        type="button"
        className={iconOnly ? "btn btn-icon" : "btn btn-folding"}
        aria-label={iconOnly ? label : undefined}
        title={iconOnly ? undefined : label}
        disabled={!action.enabled(ctx)}
        onClick={() => action.perform(ctx)}
      >
        {icon}
        {!iconOnly && <span className="btn-label">{label}</span>}
      </button>
    );
  };

  const showProgress = model.active || Boolean(job.error) || model.failedPages.length > 0;
  const percent = Math.round(model.percent);
  const tabs = TABS.filter((entry) => entry.modes.includes(job.mode));
  const note =
    tab === "pecha"
      ? "经页预览"
      : tab === "markdown"
      ? "结构化阅读"
      : blocks.length > 0
        ? `${blocks.length} 块 · ${readOnly ? READ_ONLY_HINT : "点击修改"}`
        : readOnly && page.state === "done"
          ? READ_ONLY_HINT
          : edits.saving
          ? "保存中…"
          : textDirty
            ? "未保存"
            : "本页文本";

  return (
    <section className="bench" aria-label="校对">
      <div className="bench-toolbar">
        <div className="bench-toolbar-row">
          <strong className="bench-filename" title={job.name}>
            {job.name}
          </strong>
          <span className={`badge${job.state === "done" ? " done" : job.state === "failed" ? " failed" : ""}`}>
            {jobStateLabel(job.state)}
          </span>
          <div className="bench-pager">
            {actionButton("previousPage", <ChevronLeft size={15} aria-hidden="true" />, true)}
            <label className="sr-only" htmlFor="bench-page-input">
              页码
            </label>
            <input
              id="bench-page-input"
              key={page.index}
              className="bench-page-input"
              inputMode="numeric"
              defaultValue={String(page.index)}
              onKeyDown={(event) => {
                if (event.key !== "Enter") return;
                const number = parsePageNumber(event.currentTarget.value);
                if (number !== null && number !== page.index) void goToPage(number);
              }}
              onBlur={(event) => {
                const number = parsePageNumber(event.currentTarget.value);
                if (number !== null && number !== page.index) void goToPage(number);
              }}
            />
            <span className="muted">/ {job.pages.length}</span>
            {actionButton("nextPage", <ChevronRight size={15} aria-hidden="true" />, true)}
          </div>
          <div className="bench-actions">
            {actionButton("copyPage", <Copy size={14} aria-hidden="true" />)}
            {actionButton("cancelJob", <Square size={13} aria-hidden="true" />)}
            {actionButton("retryJob", <RotateCcw size={14} aria-hidden="true" />)}
            {actionButton("retryPage", <RotateCcw size={14} aria-hidden="true" />)}
            {actionButton("newFile", <FilePlus2 size={14} aria-hidden="true" />)}
            {props.bookSlot}
          </div>
        </div>
        <div className="bench-toolbar-row">
          <div className="bench-zoom">
            <button type="button" className="btn btn-icon" aria-label="缩小" onClick={() => dispatchView({ type: "zoomStep", page: shownIndex, direction: -1 })}>
              <Minus size={14} aria-hidden="true" />
            </button>
            <span className="muted zoom-text">{zoomLabel(zoom)}</span>
            <button type="button" className="btn btn-icon" aria-label="放大" onClick={() => dispatchView({ type: "zoomStep", page: shownIndex, direction: 1 })}>
              <Plus size={14} aria-hidden="true" />
            </button>
            <button type="button" className="btn btn-folding" title="适应宽度" onClick={() => dispatchView({ type: "fitWidth", page: shownIndex })}>
              <StretchHorizontal size={14} aria-hidden="true" />
              <span className="btn-label">适应宽度</span>
            </button>
          </div>
          <div className="bench-views" role="tablist" aria-label="右侧视图">
            {tabs.map((entry) => (
              <button
                key={entry.id}
                type="button"
                role="tab"
                className="tab"
                aria-selected={tab === entry.id}
                onClick={() => dispatchView({ type: "tab", page: shownIndex, tab: entry.id })}
              >
                {entry.label}
              </button>
            ))}
          </div>
          <JobExportButtons jobId={job.id} name={job.name} onToast={onToast} disabled={job.state !== "done"} compact />
        </div>
      </div>
      {showProgress && (
        <div className="bench-progress">
          <ProgressBar value={percent} width={progressBarWidth(model.percent)} />
          {job.error && <p className="fail-text bench-progress-error">{job.error}</p>}
          {!model.active && model.failedPages.length > 0 && (
            <div className="bench-failed-pages">
              {model.failedPages.map((failed) => (
                <button
                  key={failed.index}
                  type="button"
                  className="btn btn-small fail-text"
                  title={failed.error || "点击跳转该页"}
                  onClick={() => void goToPage(failed.index)}
                >
                  第 {failed.index} 页
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      <div className={`bench-body is-${arrangement}`} ref={body} style={benchGrid(arrangement, split[arrangement])}>
        <div className="bench-thumbs" aria-label="页面" role="group" ref={thumbs}>
          {job.pages.map((p) => (
            <PageThumb
              key={p.index}
              jobId={job.id}
              index={p.index}
              current={page.index}
              state={p.state}
              error={p.error}
              onClick={() => void goToPage(p.index)}
            />
          ))}
        </div>
        <ImagePane
          job={job}
          jobId={job.id}
          active={model.active}
          page={page}
          blocks={blocks}
          synced={synced}
          activeBlock={activeBlock}
          onActiveBlock={setActiveBlock}
          zoom={zoom}
          paneRef={imagePane}
          wrapperRef={imageWrapper}
          onScroll={sync.onImageScroll}
          onLoadStart={onImageLoadStart}
        />
        <div
          className="bench-splitter"
          role="separator"
          tabIndex={0}
          aria-label="原图与文本的分界"
          aria-orientation={arrangement === "side" ? "vertical" : "horizontal"}
          aria-valuemin={15}
          aria-valuemax={85}
          aria-valuenow={Math.round(split[arrangement] * 100)}
          title="拖动调整原图与文本的大小"
          onPointerDown={onSplitterPointerDown}
          onKeyDown={onSplitterKey}
        />
        <div
          className={`bench-result${tab === "pecha" ? " is-pecha" : ""}`}
          ref={resultPane}
          onScroll={sync.onResultScroll}
        >
          <div className="bench-result-head">
            <h2>第 {page.index} 页</h2>
            <span className="muted">{note}</span>
          </div>
          {readOnly && tab === "proof" && page.state === "done" && (
            <p className="bench-read-only" role="note">
              {READ_ONLY_NOTE}
            </p>
          )}
          {tab === "proof" && page.state === "done" && (page.warnings?.length ?? 0) > 0 && (
            <ul className="bench-page-warnings" role="note" aria-label="识别存疑">
              {page.warnings?.map((warning) => (
                <li key={warning}>{warning}</li>
              ))}
            </ul>
          )}
          {tab === "pecha" ? (
            <PechaPreview text={pechaSourceText(job.pages)} title={job.name} onToast={onToast} compact />
          ) : tab === "markdown" ? (
            <StructuredView blocks={blocks} activeBlock={activeBlock} onActiveBlock={setActiveBlock} />
          ) : blocks.length > 0 ? (
            <BlockProofreader
              job={job}
              page={page}
              onSaved={onSaved}
              onToast={onToast}
              activeBlock={activeBlock}
              onActiveBlock={setActiveBlock}
              onDirtyChange={setBlocksUnsaved}
              readOnly={readOnly}
              onOpenBlock={sync.revealInImage}
            />
          ) : (
            <PageTextEditor
              page={page}
              jobActive={model.active}
              draft={draft}
              readOnly={readOnly}
              onChange={changeText}
              onBlur={leaveText}
            />
          )}
        </div>
      </div>
    </section>
  );
}
