import { currentPage, isActiveState, progressPercent } from "../api/jobState";
import type { JobRecord, PageResult } from "../api/types";

/** What the bench derives from the job on every drawing. */
export interface BenchModel {
  page: PageResult | null;
  active: boolean;
  failedPages: PageResult[];
  retryJobOffered: boolean;
  retryJobLabel: string;
  retryPageOffered: boolean;
  /** Done pages over all pages, in percent, unrounded. */
  percent: number;
}

/** Why a page of a job being recognised cannot be changed: the back end refuses its edits until the run ends. */
export const READ_ONLY_HINT = "识别结束后可修改";
/** The note over the text of a job being recognised. */
export const READ_ONLY_NOTE = "任务正在识别，页面暂时只读；识别结束后可修改。";

/** The filled width of a progress bar: never under 2 percent, so a started job shows movement. */
export function progressBarWidth(percent: number): string {
  return `${Math.min(100, Math.max(2, percent))}%`;
}

export function benchModel(job: JobRecord, pageIndex: number): BenchModel {
  const page = currentPage(job, pageIndex);
  const active = isActiveState(job.state);
  const failedPages = job.pages.filter((p) => p.state === "failed" || p.state === "cancelled");
  const done = job.state === "done";
  return {
    page,
    active,
    failedPages,
    retryJobOffered: job.state === "failed" || job.state === "cancelled" || (!active && failedPages.length > 0),
    retryJobLabel: done && failedPages.length > 0 ? `重试未成功页（${failedPages.length}）` : "重试",
    // While the job is queued or running its run recognises every page not done anyway, and a
    // running job refuses the retry.
    retryPageOffered:
      !active &&
      page !== null &&
      (page.state === "failed" || page.state === "cancelled" || (page.state === "done" && page.text.trim() === "")),
    percent: progressPercent(job),
  };
}

/**
 * The page number typed into the page field: the decimal integer at the start of the text, leading
 * blanks and a sign allowed; null when the text does not start with one.
 */
export function parsePageNumber(text: string): number | null {
  const match = /^\s*([+-]?\d+)/.exec(text);
  return match ? Number.parseInt(match[1], 10) : null;
}

/** Whether a key press belongs to a field being typed in, where the page keys do not apply. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!target || typeof target !== "object") return false;
  const element = target as HTMLElement;
  const tag = element.tagName;
  return tag === "TEXTAREA" || tag === "INPUT" || element.isContentEditable === true;
}
