import { jobStateLabel } from "../../api/jobState";
import type { BookCatalog } from "../../api/commands";
import type { BookFileEntry, BookSummary, JobSummary, OcrMode, TocNode } from "../../api/types";
import type { DialogFilter } from "../../bridge/protocol";
import { localTimeText } from "../../lib/localTime";

/** The lists are asked for again this often while some book is queued or processing. */
export const LIBRARY_POLL_MS = 2000;

/** The deepest heading level a stored table of contents may hold. */
export const TOC_LEVELS = [1, 2, 3, 4, 5, 6] as const;

const BOOK_STATUS_WORDS: Record<string, string> = {
  empty: "空书",
  queued: "排队中",
  processing: "识别中",
  completed: "已完成",
  failed: "失败",
  cancelled: "已取消",
  partial: "缺文件",
};

/** The word for a book's status; an unknown status is shown as it came. */
export function bookStatusLabel(status: string): string {
  return Object.hasOwn(BOOK_STATUS_WORDS, status) ? BOOK_STATUS_WORDS[status] : status;
}

/** The badge class beside the status word. */
export function bookStatusBadge(status: string): string {
  if (status === "completed") return "badge done";
  if (status === "failed") return "badge failed";
  return "badge";
}

/** The word for the entry a book or a job belongs to. */
export function bookModeLabel(mode: string): string {
  return mode === "books" ? "藏文书籍" : "木刻版";
}

export const BOOK_MODES: readonly { value: OcrMode; label: string }[] = [
  { value: "tibetan", label: "木刻版" },
  { value: "books", label: "藏文书籍" },
];

/** The state word of a member file: its job's state, or "缺失" when the job is gone. */
export function fileStateLabel(status: string): string {
  return status === "missing" ? "缺失" : jobStateLabel(status);
}

/** "第 3–5 页 · " before the state word, when the file's place in the book is known. */
export function fileRangeText(file: Pick<BookFileEntry, "startPage" | "endPage">): string {
  if (typeof file.startPage !== "number" || typeof file.endPage !== "number") return "";
  return `第 ${file.startPage}–${file.endPage} 页 · `;
}

export function isActiveBook(book: Pick<BookSummary, "status">): boolean {
  return book.status === "queued" || book.status === "processing";
}

/** Some book of the whole library is still being recognised: the lists are polled. */
export function anyActiveBook(books: readonly Pick<BookSummary, "status">[]): boolean {
  return books.some(isActiveBook);
}

export function isArchived(book: Pick<BookSummary, "archivedAt">): boolean {
  return typeof book.archivedAt === "string" && book.archivedAt !== "";
}

/** Books on the shelf, whatever the search. */
export function shelfCount(books: readonly Pick<BookSummary, "archivedAt">[]): number {
  return books.filter((book) => !isArchived(book)).length;
}

/** The books of one side (shelf or archive) whose title holds the trimmed query, ignoring letter case. */
export function visibleBooks<T extends Pick<BookSummary, "title" | "archivedAt">>(
  books: readonly T[],
  query: string,
  showArchived: boolean,
): T[] {
  const needle = query.trim().toLowerCase();
  return books.filter(
    (book) => isArchived(book) === showArchived && (needle === "" || book.title.toLowerCase().includes(needle)),
  );
}

/** Every job some book holds, archived books included. */
export function heldJobIds(books: readonly Pick<BookSummary, "files">[]): Set<string> {
  return new Set(books.flatMap((book) => book.files.map((file) => file.jobId)));
}

/** Jobs of the book's entry that no book holds yet, whatever their state, in the job list's order. */
export function attachableJobs(
  book: Pick<BookSummary, "mode"> | null,
  books: readonly Pick<BookSummary, "files">[],
  jobs: readonly JobSummary[],
): JobSummary[] {
  if (!book) return [];
  const held = heldJobIds(books);
  return jobs.filter((job) => job.mode === book.mode && !held.has(job.id));
}

/**
 * The text of a job in the "加入文件" list: its name, page count and local creation time, so that jobs
 * of one file submitted twice can be told apart: "卷一.pdf · 12 页 · 2024-05-01 16:30:00".
 */
export function attachOptionLabel(job: Pick<JobSummary, "name" | "totalPages" | "createdAt">): string {
  return `${job.name} · ${job.totalPages} 页 · ${localTimeText(job.createdAt)}`;
}

/** The files' job ids with the file at `index` and its neighbour (-1 above, +1 below) swapped; null at an end. */
export function movedOrder(files: readonly Pick<BookFileEntry, "jobId">[], index: number, step: -1 | 1): string[] | null {
  const other = index + step;
  if (index < 0 || index >= files.length || other < 0 || other >= files.length) return null;
  const ids = files.map((file) => file.jobId);
  [ids[index], ids[other]] = [ids[other], ids[index]];
  return ids;
}

/** "{mode word} · {status word} · {n} 个文件", the second line of a book in the list. */
export function bookListLine(book: Pick<BookSummary, "mode" | "status" | "fileCount">): string {
  return `${bookModeLabel(book.mode)} · ${bookStatusLabel(book.status)} · ${book.fileCount} 个文件`;
}

/** "{mode word} · {done}/{pages} 页 · {progress}%", under the studio's title. */
export function bookProgressLine(book: Pick<BookSummary, "mode" | "donePages" | "pageCount" | "progress">): string {
  return `${bookModeLabel(book.mode)} · ${book.donePages}/${book.pageCount} 页 · ${book.progress}%`;
}

/** The progress held within 0 to 100, for the bar. */
export function progressWidth(progress: number): number {
  if (!Number.isFinite(progress)) return 0;
  return Math.min(100, Math.max(0, progress));
}

// ---------- Catalogue ----------

export interface CatalogForm {
  author: string;
  publisher: string;
  publishedAt: string;
  language: string;
}

export const EMPTY_CATALOG: CatalogForm = { author: "", publisher: "", publishedAt: "", language: "" };

export const CATALOG_LANGUAGES: readonly { value: string; label: string }[] = [
  { value: "", label: "按正文识别" },
  { value: "bo", label: "藏文" },
  { value: "zh", label: "汉文" },
  { value: "en", label: "英文" },
  { value: "und", label: "未定" },
];

/** The form filled from the stored book; an absent value is an empty field. */
export function catalogForm(book: Pick<BookSummary, "author" | "publisher" | "publishedAt" | "language"> | null): CatalogForm {
  if (!book) return EMPTY_CATALOG;
  return {
    author: book.author ?? "",
    publisher: book.publisher ?? "",
    publishedAt: book.publishedAt ?? "",
    language: book.language ?? "",
  };
}

/** What "保存著录" sends: three texts trimmed (empty ones too), the language only when one is chosen. */
export function catalogArgs(form: CatalogForm): BookCatalog {
  const args: BookCatalog = {
    author: form.author.trim(),
    publisher: form.publisher.trim(),
    publishedAt: form.publishedAt.trim(),
  };
  if (form.language !== "") args.language = form.language;
  return args;
}

/** The trimmed new title when the field's text should be sent as a rename, else null. */
export function renameTitle(typed: string, current: string): string | null {
  const title = typed.trim();
  return title === "" || title === current ? null : title;
}

export const COVER_DIALOG = { multiple: false, filters: [{ name: "封面", extensions: ["jpg", "jpeg", "png"] }] };

/** The one path an open dialog gave, or null when it was cancelled or gave a list. */
export function singlePath(answer: string | string[] | null): string | null {
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export function deleteQuestion(title: string): string {
  return `删除书「${title}」？识别任务会保留。`;
}

// ---------- Export ----------

export interface BookExportFormat {
  format: string;
  label: string;
  extension: string;
}

export const BOOK_EXPORT_FORMATS: readonly BookExportFormat[] = [
  { format: "epub", label: "电子书（.epub）", extension: "epub" },
  { format: "pdf-layered", label: "双层 PDF", extension: "pdf" },
  { format: "pdf-reflow", label: "重排 PDF", extension: "pdf" },
  { format: "docx", label: "Word", extension: "docx" },
  { format: "md", label: "Markdown", extension: "md" },
  { format: "json", label: "JSON", extension: "json" },
];

export function bookExportFormat(format: string): BookExportFormat {
  return BOOK_EXPORT_FORMATS.find((entry) => entry.format === format) ?? BOOK_EXPORT_FORMATS[0];
}

/** The save dialog of a whole-book export: the title as it stands, a dot and the format's extension. */
export function exportDialogOptions(title: string, format: string): { defaultPath: string; filters: DialogFilter[] } {
  const entry = bookExportFormat(format);
  return { defaultPath: `${title}.${entry.extension}`, filters: [{ name: entry.label, extensions: [entry.extension] }] };
}

type ExportGate = Pick<BookSummary, "archivedAt" | "fileCount" | "status" | "donePages">;

/** The partial box counts only while the book is unfinished; a finished book always exports whole. */
export function sendsPartial(book: Pick<BookSummary, "status">, partial: boolean): boolean {
  return partial && book.status !== "completed";
}

/** Whether "导出整书" may be pressed. */
export function exportable(book: ExportGate | null, partial: boolean): boolean {
  if (!book || isArchived(book) || book.fileCount === 0) return false;
  return book.status === "completed" || (partial && book.donePages > 0);
}

/** The partial box is offered for an unfinished book that has files. */
export function offersPartial(book: Pick<BookSummary, "status" | "fileCount">): boolean {
  return book.status !== "completed" && book.fileCount > 0;
}

// ---------- Preview and review ----------

export interface PreviewPage {
  pageNumber: number;
  pageIndex: number;
  fileName: string;
  jobId: string;
  text: string;
}

export interface BookPreview {
  sampled: number;
  completedPages: number;
  totalPages: number;
  pages: PreviewPage[];
}

export interface ReviewItem {
  kind: string;
  pageNumber: number;
  pageIndex: number;
  fileName: string;
  jobId: string;
  /** For a page the engine read suspiciously: what it found. */
  warnings: string[];
}

export interface BookReview {
  tocSource: string;
  toc: TocNode[];
  candidates: TocNode[];
  emptyPageCount: number;
  warnedPageCount: number;
  items: ReviewItem[];
}

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function pageRef(value: unknown) {
  const item = record(value);
  return { pageNumber: num(item.pageNumber), pageIndex: num(item.pageIndex), fileName: text(item.fileName), jobId: text(item.jobId) };
}

/** The preview answer as the view draws it; missing parts read as empty. */
export function readPreview(answer: unknown): BookPreview {
  const value = record(answer);
  return {
    sampled: num(value.sampled),
    completedPages: num(value.completedPages),
    totalPages: num(value.totalPages),
    pages: list(value.pages).map((page) => ({ ...pageRef(page), text: text(record(page).text) })),
  };
}

function readToc(value: unknown): TocNode[] {
  return list(value).map((entry) => {
    const node = record(entry);
    return { title: text(node.title), level: num(node.level), pageNumber: num(node.pageNumber) };
  });
}

/** The review answer as the view draws it. */
export function readReview(answer: unknown): BookReview {
  const value = record(answer);
  const findings = record(value.review);
  return {
    tocSource: text(value.tocSource),
    toc: readToc(value.toc),
    candidates: readToc(value.candidates),
    emptyPageCount: list(findings.emptyPages).length,
    warnedPageCount: list(findings.warnedPages).length,
    items: list(findings.items).map((item) => ({
      kind: text(record(item).kind),
      ...pageRef(item),
      warnings: list(record(item).warnings).filter((warning): warning is string => typeof warning === "string"),
    })),
  };
}

export function previewSummary(preview: Pick<BookPreview, "sampled" | "completedPages" | "totalPages">): string {
  return `抽了已完成页的头、中、尾共 ${preview.sampled} 页（${preview.completedPages}/${preview.totalPages}）。`;
}

const REVIEW_KIND_WORDS: Record<string, string> = {
  empty: "空页",
  warning: "识别存疑",
  skipped: "缺页",
  jump: "文种跳变",
  table: "表格",
  formula: "公式",
  figure: "插图",
};

/** The word for a review item's kind; an unknown kind is shown as it came. */
export function reviewKindLabel(kind: string): string {
  return Object.hasOwn(REVIEW_KIND_WORDS, kind) ? REVIEW_KIND_WORDS[kind] : kind;
}

/** "空页 2 · 目录 自动", with "存疑 1" after the blank pages when the engine warned about some page. */
export function reviewSummary(review: Pick<BookReview, "emptyPageCount" | "warnedPageCount" | "tocSource">): string {
  const warned = review.warnedPageCount > 0 ? ` · 存疑 ${review.warnedPageCount}` : "";
  return `空页 ${review.emptyPageCount}${warned} · 目录 ${review.tocSource === "edited" ? "手工" : "自动"}`;
}

// ---------- Table of contents ----------

/** Copies of the entries, so that editing the draft never touches the answer it came from. */
export function copyToc(toc: readonly TocNode[]): TocNode[] {
  return toc.map((entry) => ({ title: entry.title, level: entry.level, pageNumber: entry.pageNumber }));
}

/**
 * The page number a page field gives: its whole number when that is 1 or more, else null. An emptied
 * field, 0 and numbers below 1 give no page (the field's minimum is 1).
 */
export function pageFieldNumber(field: string): number | null {
  if (field.trim() === "") return null;
  const value = Number(field);
  if (!Number.isFinite(value)) return null;
  const whole = Math.floor(value);
  return whole >= 1 ? whole : null;
}

export function withEntry(draft: readonly TocNode[], index: number, change: Partial<TocNode>): TocNode[] {
  return draft.map((entry, at) => (at === index ? { ...entry, ...change } : entry));
}

export function withoutEntry(draft: readonly TocNode[], index: number): TocNode[] {
  return draft.filter((_, at) => at !== index);
}

/** The entry "添加" appends, or null when the trimmed title is empty; an unusable page field gives page 1. */
export function newTocEntry(title: string, pageField: string, level: number): TocNode | null {
  const trimmed = title.trim();
  if (trimmed === "") return null;
  return { title: trimmed, level, pageNumber: pageFieldNumber(pageField) ?? 1 };
}

/** The left indent of a row, 16 pixels per level below the first. */
export function tocIndent(level: number): number {
  return Math.max(0, (level - 1) * 16);
}

/** The level select's choices: 1 to 6, plus the entry's own level when a heading gave it another one. */
export function levelChoices(level: number): number[] {
  const choices: number[] = [...TOC_LEVELS];
  if (!choices.includes(level)) choices.push(level);
  return choices.sort((a, b) => a - b);
}
