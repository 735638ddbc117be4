import { useEffect, useRef, useState } from "react";
import { ArrowRight, BookMarked, ChevronLeft, ChevronRight, FileText, FolderOpen, Hourglass, RotateCcw, Square } from "lucide-react";
import { cancelJob, exportJobEbook, getJob, pageImage as fetchPageImage, retryJob, retryPage, submitJob } from "../../api/commands";
import type { JobRecord, OcrMode } from "../../api/types";
import { openPath, saveDialog } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import { DropZone } from "../../components/DropZone";
import { BookLibrary } from "../books/BookLibrary";
import {
  EBOOK_FORMATS,
  EBOOK_MODES,
  EBOOK_POLL_MS,
  PDF_FILTERS,
  currentPage as pickCurrentPage,
  ebookFormat,
  exportButtonText,
  exportName,
  firstPdf,
  isActiveJob,
  keptPageIndex,
  pagerCount,
  pdfFileStem,
  progressLine,
  progressPercent,
  retryToast,
  unfinishedPages as pickUnfinishedPages,
  type EbookFormat,
} from "./ebookModel";
import "./ebook.css";

export interface EbookStudioProps {
  onToast: (text: string) => void;
  /** Opens a job in the entry of its mode, at a page when one is given. */
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

type Tab = "convert" | "library";

/** The ebook view: one scanned PDF made into an ebook, and the multi-volume library beside it. */
export function EbookStudio({ onToast, onOpen }: EbookStudioProps) {
  const [tab, setTab] = useState<Tab>("convert");
  const [recognitionMode, setRecognitionMode] = useState<OcrMode>("books");
  const [ebookFormatId, setEbookFormatId] = useState<EbookFormat["id"]>("epub");
  const [ebookTitle, setEbookTitle] = useState("");
  const [job, setJob] = useState<JobRecord | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pageIndex, setPageIndex] = useState(1);
  const [pageImage, setPageImage] = useState<string | null>(null);
  const [lastExportPath, setLastExportPath] = useState<string | null>(null);

  // The id of the job shown, for answers that arrive after another job replaced it or the view left.
  const shownId = useRef<string | null>(null);
  useEffect(
    () => () => {
      shownId.current = null;
    },
    [],
  );
  const exportingNow = useRef(false);

  const show = (next: JobRecord) => {
    shownId.current = next.id;
    setJob(next);
  };
  /** Takes a newer record of the job shown; the page chosen stays while the job still has it. */
  const refresh = (next: JobRecord) => {
    if (next.id !== shownId.current) return;
    setJob(next);
    setPageIndex((index) => keptPageIndex(next, index));
  };

  const active = isActiveJob(job);
  const done = job?.state === "done";
  const failed = job?.state === "failed";
  const unfinished = pickUnfinishedPages(job);
  const page = pickCurrentPage(job, pageIndex);
  const format = ebookFormat(ebookFormatId);

  const jobId = job?.id ?? null;
  useEffect(() => {
    if (!jobId || !active) return;
    let stopped = false;
    const timer = setInterval(() => {
      getJob(jobId).then(
        (answer) => {
          if (!stopped) refresh(answer);
        },
        (failure) => {
          if (!stopped && shownId.current === jobId) setError(errorText(failure));
        },
      );
    }, EBOOK_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [jobId, active]);

  // The preview's image: asked for once per page, and again when that page's state changes, since
  // a page's image is written while it is recognised. A different page never shows the image of the
  // one before.
  const pageKey = page?.index ?? null;
  const pageState = page?.state ?? null;
  useEffect(() => setPageImage(null), [jobId, pageKey]);
  useEffect(() => {
    if (!jobId || pageKey === null) {
      setPageImage(null);
      return;
    }
    let current = true;
    fetchPageImage(jobId, pageKey).then(
      (url) => {
        if (current) setPageImage(typeof url === "string" ? url : null);
      },
      () => {
        if (current) setPageImage(null);
      },
    );
    return () => {
      current = false;
    };
  }, [jobId, pageKey, pageState]);

  const submit = async (paths: string[]) => {
    const pdf = firstPdf(paths);
    if (!pdf) {
      onToast("请放入一份 PDF");
      return;
    }
    setSubmitting(true);
    setError(null);
    setLastExportPath(null);
    try {
      const summary = await submitJob(pdf, recognitionMode);
      setEbookTitle((title) => (title.trim() === "" ? pdfFileStem(pdf) : title));
      const record = await getJob(summary.id);
      show(record);
      setPageIndex(record.pages[0]?.index ?? 1);
      onToast("已开始识别，完成后即可导出电子书");
    } catch (failure) {
      setError(errorText(failure));
    }
    setSubmitting(false);
  };

  const cancel = async () => {
    if (!job) return;
    const id = job.id;
    try {
      const answer = await cancelJob(id);
      setJob((shown) => (shown && shown.id === id ? { ...shown, ...answer } : shown));
    } catch {
      // The view stays as it was.
    }
  };

  const retryAll = async () => {
    if (!job) return;
    const count = unfinished.length;
    try {
      const answer = await retryJob(job.id);
      refresh(await getJob(answer.id));
      onToast(retryToast(count));
    } catch {
      // The view stays as it was.
    }
  };

  const retryShownPage = async () => {
    if (!job || !page) return;
    const index = page.index;
    try {
      await retryPage(job.id, index);
      refresh(await getJob(job.id));
      onToast(`第 ${index} 页已重新排队`);
    } catch {
      // The view stays as it was.
    }
  };

  const exportEbook = async () => {
    if (!job || job.state !== "done" || exportingNow.current) return;
    const name = exportName(ebookTitle, job.name);
    const chosen = format;
    let path: string | null;
    try {
      path = await saveDialog({
        defaultPath: `${name}.${chosen.extension}`,
        filters: [{ name: chosen.label, extensions: [chosen.extension] }],
      });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (!path || exportingNow.current) return;
    exportingNow.current = true;
    setExporting(true);
    setError(null);
    try {
      const answer = await exportJobEbook(job.id, chosen.id, path, name);
      setLastExportPath(answer.path);
      onToast(`已生成 ${answer.filename}`);
    } catch (failure) {
      setError(errorText(failure));
    }
    exportingNow.current = false;
    setExporting(false);
  };

  const count = job ? pagerCount(job) : 0;

  return (
    <div className="ebook-shell">
      <div className="ebook-switch" role="tablist" aria-label="电子书">
        <button type="button" role="tab" className="tab" aria-selected={tab === "convert"} onClick={() => setTab("convert")}>
          单份 PDF
        </button>
        <button type="button" role="tab" className="tab" aria-selected={tab === "library"} onClick={() => setTab("library")}>
          多册书库
        </button>
      </div>

      {tab === "library" ? (
        <div className="ebook-library" role="tabpanel" aria-label="多册书库">
          <BookLibrary onToast={onToast} onOpen={onOpen} />
        </div>
      ) : (
        <div className="ebook-studio" role="tabpanel" aria-label="单份 PDF">
          <header className="ebook-hero">
            <span className="ebook-kicker">PDF → 电子书</span>
            <h1>把扫描 PDF 做成可阅读的 EPUB</h1>
            <p className="muted">拖入一份 PDF，本机识别，预览页文，再导出。多册、封面和目录切到「多册书库」。</p>
          </header>

          <div className="ebook-grid">
            <section className="card ebook-source">
              <h2>1. 放入 PDF</h2>
              <div className="ebook-modes" role="radiogroup" aria-label="识别方式">
                {EBOOK_MODES.map((mode) => (
                  <label key={mode.id} className={recognitionMode === mode.id ? "is-on" : undefined}>
                    <input
                      type="radio"
                      name="ebook-mode"
                      value={mode.id}
                      checked={recognitionMode === mode.id}
                      onChange={() => setRecognitionMode(mode.id)}
                    />
                    <strong>{mode.word}</strong>
                    <span className="muted">{mode.hint}</span>
                  </label>
                ))}
              </div>
              <DropZone onFiles={(paths) => void submit(paths)} filters={PDF_FILTERS} disabled={submitting || active} onError={setError}>
                <span className="drop-icon" aria-hidden="true">
                  <FileText size={20} strokeWidth={1.8} />
                </span>
                <span className="drop-title">把 PDF 拖到这里，或点选文件</span>
                <span className="muted drop-note">一次一份。识别在本机完成。</span>
              </DropZone>
            </section>

            <section className="card ebook-progress">
              <h2>2. 识别进度</h2>
              {!job ? (
                <div className="ebook-none">
                  <span className="drop-icon" aria-hidden="true">
                    <Hourglass size={18} strokeWidth={1.8} />
                  </span>
                  <p className="muted">还没有任务。放入 PDF 后会显示页数和进度。</p>
                </div>
              ) : (
                <div className="ebook-progress-body">
                  <strong className="ebook-job-name" title={job.name}>
                    {job.name}
                  </strong>
                  <span className="muted">{progressLine(job)}</span>
                  <div
                    className="progress"
                    role="progressbar"
                    aria-label="识别进度"
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={progressPercent(job)}
                  >
                    <div style={{ width: `${progressPercent(job)}%` }} />
                  </div>
                  {job.error && <p className="fail-text ebook-job-error">{job.error}</p>}
                  {!active && unfinished.length > 0 && (
                    <div className="ebook-unfinished">
                      <span className="muted">未成功页码（点击跳转）：</span>
                      <div className="ebook-unfinished-pages">
                        {unfinished.map((unfinishedPage) => (
                          <button
                            key={unfinishedPage.index}
                            type="button"
                            className="btn btn-small ebook-page-fail"
                            title={unfinishedPage.error || "未识别成功，点击查看或重试"}
                            onClick={() => setPageIndex(unfinishedPage.index)}
                          >
                            第 {unfinishedPage.index} 页
                          </button>
                        ))}
                      </div>
                    </div>
                  )}
                  <div className="ebook-actions">
                    {active && (
                      <button type="button" className="btn" onClick={() => void cancel()}>
                        <Square size={12} strokeWidth={2} aria-hidden="true" />
                        取消
                      </button>
                    )}
                    {!active && (failed || unfinished.length > 0) && (
                      <button type="button" className="btn btn-primary" onClick={() => void retryAll()}>
                        <RotateCcw size={14} strokeWidth={1.9} aria-hidden="true" />
                        {unfinished.length > 0 ? `重试未成功页（${unfinished.length} 页）` : "重试"}
                      </button>
                    )}
                    <button type="button" className="btn" onClick={() => onOpen(job.id, job.mode, page?.index ?? 1)}>
                      进入校对工作台
                      <ArrowRight size={14} strokeWidth={1.9} aria-hidden="true" />
                    </button>
                  </div>
                </div>
              )}
            </section>
          </div>

          {job && page && (
            <section className="card ebook-preview">
              <div className="ebook-preview-head">
                <h2>3. 预览</h2>
                <div className="ebook-pager">
                  {!active && page.state !== "done" && (
                    <button type="button" className="btn btn-primary btn-small" onClick={() => void retryShownPage()}>
                      <RotateCcw size={13} strokeWidth={1.9} aria-hidden="true" />
                      重试第 {page.index} 页
                    </button>
                  )}
                  <button
                    type="button"
                    className="btn btn-small"
                    disabled={pageIndex <= 1}
                    onClick={() => setPageIndex(Math.max(1, pageIndex - 1))}
                  >
                    <ChevronLeft size={13} strokeWidth={2} aria-hidden="true" />
                    上一页
                  </button>
                  <span className="ebook-page-count">
                    {page.index} / {count}
                  </span>
                  <button
                    type="button"
                    className="btn btn-small"
                    disabled={pageIndex >= count}
                    onClick={() => setPageIndex(pageIndex + 1)}
                  >
                    下一页
                    <ChevronRight size={13} strokeWidth={2} aria-hidden="true" />
                  </button>
                </div>
              </div>
              <div className="ebook-split">
                <div className="ebook-scan">
                  {pageImage ? (
                    <img src={pageImage} alt={`第 ${page.index} 页`} />
                  ) : (
                    <p className="muted ebook-scan-empty">页面图尚未生成</p>
                  )}
                </div>
                <div className="ebook-text" lang="bo">
                  {page.text.trim() ? (
                    page.text.trim()
                  ) : (
                    <span className="muted">{active ? "本页还在识别…" : "这一页没有文字"}</span>
                  )}
                </div>
              </div>
            </section>
          )}

          <section className="card ebook-export">
            <h2>4. 导出电子书</h2>
            <label className="ebook-title">
              <span>书名</span>
              <input
                type="text"
                placeholder="阅读器里显示的书名"
                value={ebookTitle}
                onChange={(event) => setEbookTitle(event.target.value)}
              />
            </label>
            <div className="ebook-formats" role="radiogroup" aria-label="导出格式">
              {EBOOK_FORMATS.map((entry) => (
                <label key={entry.id} className={ebookFormatId === entry.id ? "is-on" : undefined}>
                  <input
                    type="radio"
                    name="ebook-format"
                    value={entry.id}
                    checked={ebookFormatId === entry.id}
                    onChange={() => setEbookFormatId(entry.id)}
                  />
                  <strong>{entry.label}</strong>
                  <span className="muted">{entry.hint}</span>
                </label>
              ))}
            </div>
            <div className="ebook-actions">
              <button
                type="button"
                className="btn btn-primary"
                disabled={!done || exporting}
                onClick={() => void exportEbook()}
              >
                <BookMarked size={14} strokeWidth={1.9} aria-hidden="true" />
                {exportButtonText(done, exporting, format)}
              </button>
              {lastExportPath && (
                <button type="button" className="btn" onClick={() => void openPath(lastExportPath).catch(() => {})}>
                  <FolderOpen size={14} strokeWidth={1.9} aria-hidden="true" />
                  打开所在文件夹
                </button>
              )}
            </div>
            <p className="muted ebook-note">EPUB 内嵌藏文字体。双层 PDF 保留原页图并加上可检索文字。未完成的任务不能导出。</p>
          </section>

          {error && (
            <p className="fail-text ebook-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
