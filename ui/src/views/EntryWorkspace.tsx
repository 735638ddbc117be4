import { useCallback, useEffect, useRef, useState } from "react";
import { FileUp, History } from "lucide-react";
import { cancelJob, getJob, listJobs, retryJob, retryPage, submitJob } from "../api/commands";
import type { JobRecord, OcrMode } from "../api/types";
import { errorText as textOf } from "../bridge/errors";
import { ProofBench } from "../bench/ProofBench";
import { DropZone } from "../components/DropZone";
import { BookSlot } from "./entry/BookSlot";
import { ENTRY_TEXTS, FILE_FILTERS, openingPage } from "./entry/entryModel";
import { startJobPolling } from "./entry/jobPolling";
import { PendingCard } from "./entry/PendingCard";
import { submitFiles } from "./entry/submission";
import { refuseFinishedCancel } from "../api/jobState";
import { useChoice } from "../hooks/useChoice";
import { confirmAsked } from "../lib/confirmLeave";
import { keepCorrectedPages, pageRetryQuestion, retriedToast } from "../lib/retryQuestion";
import "./EntryWorkspace.css";

export interface EntryWorkspaceProps {
  mode: OcrMode;
  onToast: (text: string) => void;
  /** The job to show: an open request, else the job this entry showed last. */
  jobId: string | null;
  /** The page asked for with an open request. */
  openPage: number | null;
  /** The open request has been acted on. */
  onConsume: () => void;
  /** The job shown, or null for none, for the shell to remember. */
  onJobId: (id: string | null) => void;
  onDirtyChange: (dirty: boolean) => void;
  /** Files given to the program, to submit as if dropped here; a new request is a new object. */
  openFiles?: { paths: string[] } | null;
  /** The files have been taken. */
  onFilesTaken?: () => void;
}

/**
 * A recognition entry: takes files, submits each as a job of the entry's mode, follows the job shown
 * while it is recognised and shows it in the proofreading bench.
 */
export function EntryWorkspace({
  mode,
  onToast,
  jobId,
  openPage,
  onConsume,
  onJobId,
  onDirtyChange,
  openFiles = null,
  onFilesTaken,
}: EntryWorkspaceProps) {
  const texts = ENTRY_TEXTS[mode];
  const [job, setJob] = useState<JobRecord | null>(null);
  const [pageIndex, setPageIndex] = useState(1);
  const [submitting, setSubmitting] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [retryingPage, setRetryingPage] = useState<number | null>(null);
  const { ask, dialog } = useChoice();

  // The id of the job shown, for answers that arrive after it was replaced.
  const shownId = useRef<string | null>(null);
  // Bumped by every way of choosing a job, so that a slower open request loses to a later choice.
  const choice = useRef(0);
  const openPageNow = useRef(openPage);
  openPageNow.current = openPage;

  const show = useCallback(
    (next: JobRecord, page: number) => {
      shownId.current = next.id;
      setJob(next);
      setPageIndex(page);
      onJobId(next.id);
    },
    [onJobId],
  );
  /** Replaces the shown record with a newer one of the same job. */
  const refresh = useCallback((next: JobRecord) => {
    if (next.id === shownId.current) setJob(next);
  }, []);

  useEffect(() => {
    if (!jobId || jobId === shownId.current) return;
    const mine = ++choice.current;
    getJob(jobId).then(
      (answer) => {
        if (choice.current === mine) show(answer, openingPage(answer, openPageNow.current));
        onConsume();
      },
      (error) => {
        if (choice.current === mine) setErrorText(textOf(error));
        onConsume();
      },
    );
  }, [jobId, show, onConsume]);

  const jobKey = job?.id;
  const jobState = job?.state;
  useEffect(() => {
    if (!jobKey || !jobState) return;
    const stop = startJobPolling({ job: { id: jobKey, state: jobState }, fetch: getJob, onAnswer: refresh });
    return stop ?? undefined;
  }, [jobKey, jobState, refresh]);

  const submit = async (paths: string[]) => {
    const mine = ++choice.current;
    setSubmitting(true);
    setErrorText(null);
    const outcome = await submitFiles(paths, mode, { submit: submitJob, getJob });
    setSubmitting(false);
    if (choice.current !== mine) return;
    if (outcome.job) show(outcome.job, openingPage(outcome.job));
    setErrorText(outcome.errorText);
    for (const toast of outcome.toasts) onToast(toast);
  };

  // Files given to the program go the way of dropped files. Each request is submitted once, also when
  // effects run twice.
  const takenFiles = useRef<{ paths: string[] } | null>(null);
  const submitLatest = useRef(submit);
  submitLatest.current = submit;
  useEffect(() => {
    if (!openFiles || takenFiles.current === openFiles) return;
    takenFiles.current = openFiles;
    onFilesTaken?.();
    void submitLatest.current(openFiles.paths);
  }, [openFiles, onFilesTaken]);

  const openLatest = async () => {
    try {
      const latest = (await listJobs()).find((summary) => summary.mode === mode);
      if (!latest) {
        onToast(`还没有「${texts.title}」的识别记录`);
        return;
      }
      const mine = ++choice.current;
      const answer = await getJob(latest.id);
      if (choice.current === mine) show(answer, openingPage(answer));
    } catch {
      // Nothing to open; the view stays as it was.
    }
  };

  /** Runs a job command, toasts its success and shows the job as it now stands. */
  const act = async (id: string, run: () => Promise<unknown>, done: string, failed: string) => {
    try {
      await run();
      onToast(done);
      refresh(await getJob(id));
    } catch (error) {
      onToast(`${failed}${textOf(error)}`);
    }
  };

  const onRetryPage = async (index: number) => {
    const id = shownId.current;
    if (!id) return;
    // A page corrected by hand loses its text to the new recognition: asked first.
    const question = pageRetryQuestion(job?.pages.find((page) => page.index === index) ?? { index });
    if (question !== null && !(await confirmAsked(question))) return;
    setRetryingPage(index);
    await act(id, () => retryPage(id, index), `第 ${index} 页已重新排队`, "重试失败：");
    setRetryingPage(null);
  };
  const onCancel = () => {
    const id = shownId.current;
    if (id) void act(id, () => cancelJob(id).then(refuseFinishedCancel), "已取消", "取消失败：");
  };
  /** A retry that would recognise pages corrected by hand again asks first, and may keep them. */
  const onRetryAll = async () => {
    const id = shownId.current;
    if (!id || !job) return;
    const keepEdited = await keepCorrectedPages(job, ask);
    if (keepEdited === null) return;
    await act(id, () => retryJob(id, keepEdited), retriedToast(keepEdited), "重试失败：");
  };
  const onNewFile = () => {
    choice.current++;
    shownId.current = null;
    setJob(null);
    onDirtyChange(false);
    onJobId(null);
  };

  if (job && job.pages.length > 0) {
    return (
      <>
        {errorText && (
          <div className="empty-state banner entry-banner" role="alert">
            <p className="fail-text entry-errors">{errorText}</p>
            <button type="button" className="btn btn-small" onClick={() => setErrorText(null)}>
              知道了
            </button>
          </div>
        )}
        <ProofBench
          key={job.id}
          job={job}
          pageIndex={pageIndex}
          onPageIndex={setPageIndex}
          onSaved={refresh}
          onToast={onToast}
          onRetryPage={(index) => void onRetryPage(index)}
          retryingPage={retryingPage}
          onCancel={onCancel}
          onRetryAll={() => void onRetryAll()}
          onNewFile={onNewFile}
          onDirtyChange={onDirtyChange}
          bookSlot={<BookSlot jobId={job.id} mode={mode} onToast={onToast} />}
        />
        {dialog}
      </>
    );
  }

  return (
    <div className="workspace-home">
      <header className="page-head">
        <div className="page-head-copy">
          <h1>{texts.title}</h1>
          <p className="muted">{texts.lead}</p>
        </div>
        <button type="button" className="btn ml-auto" onClick={() => void openLatest()}>
          <History size={14} aria-hidden="true" />
          打开最近一次
        </button>
      </header>
      {job ? (
        <PendingCard job={job} onCancel={onCancel} />
      ) : (
        <DropZone multiple filters={FILE_FILTERS} disabled={submitting} onError={onToast} onFiles={(paths) => void submit(paths)}>
          <span className="round-icon" aria-hidden="true">
            <FileUp size={22} strokeWidth={1.7} />
          </span>
          <strong className="drop-title">{submitting ? "正在提交…" : texts.drop}</strong>
          <span className="drop-note">{texts.note}</span>
        </DropZone>
      )}
      {errorText && (
        <div className="empty-state">
          <p className="fail-text entry-errors">{errorText}</p>
        </div>
      )}
    </div>
  );
}
