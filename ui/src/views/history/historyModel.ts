import { localTimeText } from "../../lib/localTime";
import { isActiveState } from "../../api/jobState";
import type { JobState, JobSummary } from "../../api/types";

/** The list is asked for again this often while some job is queued or running. */
export const HISTORY_POLL_MS = 2000;

/** "全部显示": every job on one page, however many there are. */
export const ALL_ROWS = Number.POSITIVE_INFINITY;

/** Rows per page, with the value of their option. */
export const PAGE_SIZES = [
  { value: 15, option: "15", label: "每页 15 条" },
  { value: 50, option: "50", label: "每页 50 条" },
  { value: ALL_ROWS, option: "all", label: "全部显示" },
] as const;

export const DEFAULT_PAGE_SIZE = 15;

/** The page size of an option's value; an unknown one is the default. */
export function pageSizeOf(option: string): number {
  return PAGE_SIZES.find((size) => size.option === option)?.value ?? DEFAULT_PAGE_SIZE;
}

export function pageSizeOption(size: number): string {
  return PAGE_SIZES.find((entry) => entry.value === size)?.option ?? String(DEFAULT_PAGE_SIZE);
}

/** Every row of the table has this height, in pixels, so that only the rows in view need drawing. */
export const ROW_HEIGHT = 56;

/** Some job of the whole list, searched or not, is queued or running. */
export function anyActive(jobs: readonly Pick<JobSummary, "state">[]): boolean {
  return jobs.some((job) => isActiveState(job.state));
}

/** The lower-cased names of a list, made once per list so that each key typed only compares. */
export function searchIndex(jobs: readonly Pick<JobSummary, "name">[]): string[] {
  return jobs.map((job) => job.name.toLowerCase());
}

/**
 * The jobs whose name contains the trimmed query, ignoring letter case; all for a blank query.
 * `index` is `searchIndex` of the same list, when the caller keeps one.
 */
export function matchJobs<T extends Pick<JobSummary, "name">>(jobs: readonly T[], query: string, index?: readonly string[]): T[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return jobs as T[];
  const names = index ?? searchIndex(jobs);
  return jobs.filter((_, position) => names[position].includes(needle));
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
  index?: readonly string[],
): HistoryPageSlice<T> {
  const matches = matchJobs(jobs, query, index);
  const pageCount = Math.max(1, Math.ceil(matches.length / pageSize));
  const shownPage = Math.max(1, Math.min(requestedPage, pageCount));
  const start = pageSize === ALL_ROWS ? 0 : (shownPage - 1) * pageSize;
  const rows = pageSize === ALL_ROWS ? matches : matches.slice(start, start + pageSize);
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

/** How many characters of a long name always show at its end: what tells volumes of a series apart. */
export const NAME_TAIL = 12;

/**
 * A name cut in two for the table: the head, which the cell shortens with an ellipsis when it must,
 * and the tail, which always shows. Short names stay whole in the head.
 */
export function nameParts(name: string): { head: string; tail: string } {
  // Cut between user-perceived characters, so that a Tibetan stack or a vowel sign stays whole.
  const characters =
    typeof Intl.Segmenter === "function" ? [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(name)].map((part) => part.segment) : Array.from(name);
  if (characters.length <= NAME_TAIL + 8) return { head: name, tail: "" };
  return { head: characters.slice(0, -NAME_TAIL).join(""), tail: characters.slice(-NAME_TAIL).join("") };
}

/** The page count under a job's name. */
export function pagesLine(totalPages: number): string {
  return `${totalPages} 页`;
}
