import type { JobRecord, JobState, PageResult } from "./types";

/** The Chinese word shown for the state of a job or a page, under both locales. */
export const jobStateLabels: Record<JobState, string> = {
  queued: "排队中",
  running: "识别中",
  done: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

/** The word for a state as the back end sent it; an unknown word is shown as it came. */
export function jobStateLabel(state: string): string {
  return Object.hasOwn(jobStateLabels, state) ? jobStateLabels[state as JobState] : state;
}

/** Why a cancel changed nothing: the job had already finished (done or failed) when it arrived. */
export const CANCEL_TOO_LATE = "任务已结束，无法取消";

/**
 * `cancel_job` answers a job that finished before the cancel arrived unchanged, as a success. The
 * answer is passed on when the job is now cancelled; otherwise this fails with `CANCEL_TOO_LATE`, so
 * that no "已取消" is shown for a job that was not cancelled.
 */
export function refuseFinishedCancel<T extends { state: string }>(answer: T): T {
  if (answer.state !== "cancelled") throw new Error(CANCEL_TOO_LATE);
  return answer;
}

/** A job or page that is waiting for recognition or being recognised. */
export function isActiveState(state: string): boolean {
  return state === "queued" || state === "running";
}

/** The page of that index, else the first page, else none (also for no job). */
export function currentPage(job: Pick<JobRecord, "pages"> | null, pageIndex: number): PageResult | null {
  if (!job) return null;
  return job.pages.find((page) => page.index === pageIndex) ?? job.pages[0] ?? null;
}

/** Done pages over all pages in percent, unrounded; 0 for no job or one that does not know its pages yet. */
export function progressPercent(job: Pick<JobRecord, "donePages" | "totalPages"> | null): number {
  return job && job.totalPages > 0 ? (job.donePages / job.totalPages) * 100 : 0;
}
