import { useEffect, useRef, useState } from "react";
import { cancelJob, exportJobEbook, getJob, pageImage as fetchPageImage, retryJob, retryPage, submitJob } from "../../api/commands";
import { useChoice } from "../../hooks/useChoice";
import { confirmAsked } from "../../lib/confirmLeave";
import { keepCorrectedPages, pageRetryQuestion } from "../../lib/retryQuestion";
import { currentPage as pickCurrentPage, isActiveState } from "../../api/jobState";
import type { JobRecord, OcrMode } from "../../api/types";
import { openPath, saveDialog } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import { BookLibrary } from "../books/BookLibrary";
import { EbookExport } from "./EbookExport";
import { EbookPreview } from "./EbookPreview";
import { EbookProgress } from "./EbookProgress";
import { EbookSource } from "./EbookSource";
import {
  EBOOK_POLL_MS,
  ebookFormat,
  exportName,
  firstPdf,
  keptPageIndex,
  pagerCount,
  pdfFileStem,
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
  const { ask, dialog } = useChoice();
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

  const active = job !== null && isActiveState(job.state);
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
    // Pages corrected by hand that the retry would recognise again: asked first, and may be kept.
    const keepEdited = await keepCorrectedPages(job, ask);
    if (keepEdited === null) return;
    try {
      const answer = await retryJob(job.id, keepEdited);
      refresh(await getJob(answer.id));
      onToast(retryToast(count));
    } catch {
      // The view stays as it was.
    }
  };

  const retryShownPage = async () => {
    if (!job || !page) return;
    const index = page.index;
    const question = pageRetryQuestion(page);
    if (question !== null && !(await confirmAsked(question))) return;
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

  const openBench = () => {
    if (job) onOpen(job.id, job.mode, page?.index ?? 1);
  };
  // Whether the system opened the file or not, the view stays as it was.
  const openExport = () => {
    if (lastExportPath) openPath(lastExportPath).catch(() => {});
  };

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
            <EbookSource
              recognitionMode={recognitionMode}
              onModeChange={setRecognitionMode}
              disabled={submitting || active}
              onFiles={(paths) => void submit(paths)}
              onError={setError}
            />
            <EbookProgress
              job={job}
              active={active}
              failed={failed}
              unfinished={unfinished}
              onShowPage={setPageIndex}
              onCancel={() => void cancel()}
              onRetry={() => void retryAll()}
              onOpenBench={openBench}
            />
          </div>

          {job && page && (
            <EbookPreview
              page={page}
              pageIndex={pageIndex}
              count={pagerCount(job)}
              active={active}
              pageImage={pageImage}
              onPageIndex={setPageIndex}
              onRetryPage={() => void retryShownPage()}
            />
          )}

          <EbookExport
            title={ebookTitle}
            onTitleChange={setEbookTitle}
            format={format}
            onFormatChange={setEbookFormatId}
            done={done}
            exporting={exporting}
            lastExportPath={lastExportPath}
            onExport={() => void exportEbook()}
            onOpenExport={openExport}
          />

          {error && (
            <p className="fail-text ebook-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
      {dialog}
    </div>
  );
}
