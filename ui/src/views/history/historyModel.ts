import { localTimeText } from "../../lib/localTime";
import { isActiveState } from "../../api/jobState";
import type { JobState, JobSummary } from "../../api/types";

/** The list is asked for again this often while some job is queued or running. */
export const HISTORY_POLL_MS = 2000;

/** Rows per page; 9,999 shows everything on one page. */
export const PAGE_SIZES = [
  { value: 15, label: "每页 15 条" },
  { value: 50, label: "每页 50 条" },
  { value: 9999, label: "全部显示" },
] as const;

export const DEFAULT_PAGE_SIZE = 15;

/** Some job of the whole list, searched or not, is queued or running. */
export function anyActive(jobs: readonly Pick<JobSummary, "state">[]): boolean {
  return jobs.some((job) => isActiveState(job.state));
}

/** The jobs whose name contains the trimmed query, ignoring letter case; all for a blank query. */
export function matchJobs<T extends Pick<JobSummary, "name">>(jobs: readonly T[], query: string): T[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...jobs];
  return jobs.filter((job) => job.name.toLowerCase().includes(needle));
}

export interface HistoryPageSlice<T> {
  matches: T[];
  pageCount: number;
  /** The page asked for, but at most the page count. */
  shownPage: number;
  rows: T[];
  /** Position of the first and last row shown, counted from 1. */
  from: number;
  to: number;
}

/** The rows of one page of the searched list. */
export function historySlice<T extends Pick<JobSummary, "name">>(
  jobs: readonly T[],
  query: string,
  requestedPage: number,
  pageSize: number,
): HistoryPageSlice<T> {
  const matches = matchJobs(jobs, query);
  const pageCount = Math.max(1, Math.ceil(matches.length / pageSize));
  const shownPage = Math.max(1, Math.min(requestedPage, pageCount));
  const start = (shownPage - 1) * pageSize;
  const rows = matches.slice(start, start + pageSize);
  return { matches, pageCount, shownPage, rows, from: start + 1, to: Math.min(shownPage * pageSize, matches.length) };
}

/** The note on a job some of whose pages the engine read suspiciously: "3 页存疑"; none for no such page. */
export function warnedPagesText(job: Pick<JobSummary, "warnedPages">): string | null {
  const count = job.warnedPages ?? 0;
  return Number.isInteger(count) && count > 0 ? `${count} 页存疑` : null;
}

/** "第 1–15 条，共 31 条", with an en dash. */
export function rangeText(from: number, to: number, total: number): string {
  return `第 ${from}–${to} 条，共 ${total} 条`;
}

/** The stored UTC time in this computer's local time: "2024-05-01T08:30:00Z" → "2024-05-01 16:30:00" in Beijing. */
export function createdAtText(createdAt: string): string {
  return localTimeText(createdAt);
}

/** The entry a job came from, by its mode. */
export function entryWord(mode: string): string {
  return mode === "books" ? "藏文书籍" : "木刻版";
}

export function kindWord(kind: string): string {
  return kind === "pdf" ? "PDF" : "图片";
}

/** The progress fraction as a whole percentage within 0 to 100. */
export function progressPercent(progress: number): number {
  if (!Number.isFinite(progress)) return 0;
  return Math.min(100, Math.max(0, Math.round(progress * 100)));
}

/** Which actions a row offers besides "查看". */
export function rowActions(state: JobState | string) {
  return {
    cancel: isActiveState(state),
    retry: state === "done" || state === "failed" || state === "cancelled",
    deleteDisabled: state === "running",
  };
}

export function deleteQuestion(name: string): string {
  return `删除「${name}」及其所有结果？`;
}
