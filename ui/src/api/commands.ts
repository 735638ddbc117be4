/**
 * One wrapper per back-end command. Each builds the command's argument object and hands it to
 * `invokeCommand`; answers and failures come back untouched. Commands whose back-end argument is one
 * record take it under the single key `args`; all others take top-level keys.
 */
import { invokeCommand } from "../bridge/bridge";
import type {
  AppInfo,
  AppLocale,
  BookSummary,
  EngineMode,
  EngineStatus,
  ExportFile,
  JobRecord,
  JobSummary,
  OcrMode,
  TocNode,
  UpdateCheck,
} from "./types";

/** Every command name the back end's dispatcher knows. */
export const COMMAND_NAMES = [
  "app_info",
  "set_max_pages",
  "set_locale",
  "set_engine_mode",
  "set_data_dir",
  "reset_data_dir",
  "submit_job",
  "list_jobs",
  "get_job",
  "page_image",
  "page_path",
  "save_job_text",
  "save_page_text",
  "save_block",
  "retry_job",
  "retry_page",
  "cancel_job",
  "delete_job",
  "engine_ping",
  "engine_status",
  "engine_call",
  "list_books",
  "get_book",
  "create_book",
  "rename_book",
  "update_book_catalog",
  "save_book_toc",
  "set_book_cover",
  "clear_book_cover",
  "book_cover",
  "attach_jobs",
  "detach_book_job",
  "reorder_book",
  "archive_book",
  "delete_book",
  "preview_book",
  "review_book",
  "export_book",
  "export_job",
  "export_job_ebook",
  "save_and_open_html",
  "pecha_font",
  "check_update",
  "install_update",
  "cancel_update",
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

function call<T>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  return invokeCommand<T>(cmd, args);
}

// Application and settings

export const appInfo = () => call<AppInfo>("app_info");
export const setLocale = (locale: AppLocale) => call<AppInfo>("set_locale", { locale });
/** null clears the page limit. */
export const setMaxPages = (maxPages: number | null) => call<AppInfo>("set_max_pages", { maxPages });
export const setEngineMode = (mode: EngineMode) => call<AppInfo>("set_engine_mode", { mode });
/** Answers `AppInfo`, unless the application restarts to take the new folder. */
export const setDataDir = (path: string) => call<AppInfo>("set_data_dir", { path });
export const resetDataDir = () => call<AppInfo>("reset_data_dir");

// Engine

/** Succeeds or fails; the answer's content means nothing to the page. */
export const enginePing = () => call<unknown>("engine_ping");
export const engineStatus = () => call<EngineStatus>("engine_status");
export const engineCall = (method: string, params: unknown) => call<unknown>("engine_call", { method, params });

// Updates

export const checkUpdate = () => call<UpdateCheck>("check_update");
/** Completes with the saved installer's path; progress arrives as "update-progress" events. */
export const installUpdate = () => call<string>("install_update");
export const cancelUpdate = () => call<null>("cancel_update");

// Jobs

/** The job always takes the file's own name, so `name` is sent as null. */
export const submitJob = (path: string, mode: OcrMode = "tibetan") =>
  call<JobSummary>("submit_job", { args: { path, name: null, mode: mode === "books" ? "books" : "tibetan" } });
export const listJobs = () => call<JobSummary[]>("list_jobs");
export const getJob = (id: string) => call<JobRecord>("get_job", { id });
export const cancelJob = (id: string) => call<JobSummary>("cancel_job", { id });
/** `keepEdited` leaves the pages corrected by hand as they are (they count as done). */
export const retryJob = (id: string, keepEdited = false) =>
  call<JobSummary>("retry_job", keepEdited ? { id, keepEdited: true } : { id });
export const retryPage = (id: string, index: number) => call<JobSummary>("retry_page", { id, index });
export const deleteJob = (id: string) => call<unknown>("delete_job", { id });
export const saveJobText = (id: string, text: string) => call<JobSummary>("save_job_text", { id, text });
export const savePageText = (id: string, page: number, text: string) =>
  call<JobRecord>("save_page_text", { id, page, text });
/** `block` is the id of the engine's line or layout block ("l3"). */
export const saveBlock = (id: string, page: number, block: string, text: string) =>
  call<JobRecord>("save_block", { id, page, block, text });
/** The page image as a data URL. */
export const pageImage = (id: string, index: number) => call<string>("page_image", { id, index });
/** The page image's file path. */
export const pagePath = (id: string, index: number) => call<string>("page_path", { id, index });

// Exports and print files

export const exportJob = (id: string, format: string, path: string) =>
  call<ExportFile>("export_job", { args: { id, format, path } });
export const exportJobEbook = (id: string, format: string, path: string, title: string | null = null) =>
  call<ExportFile>("export_job_ebook", { args: { id, format, path, title } });
/** The Tibetan font for print files, as Base64 text. */
export const pechaFont = () => call<string>("pecha_font");
/** Writes the HTML file and answers its path; the page opens it with `openPath` itself. */
export const saveAndOpenHtml = (path: string, html: string) => call<string>("save_and_open_html", { path, html });

// Books

export interface BookCatalog {
  author: string | null;
  publisher: string | null;
  publishedAt: string | null;
  /** Left out of the arguments when none is chosen. */
  language?: string | null;
}

/** Archived books are always listed too; the views filter. */
export const listBooks = () => call<BookSummary[]>("list_books", { includeArchived: true });
export const getBook = (id: string) => call<BookSummary>("get_book", { id });
export const createBook = (title: string, mode: OcrMode) => call<BookSummary>("create_book", { title, mode });
export const renameBook = (id: string, title: string) => call<BookSummary>("rename_book", { id, title });
export const updateBookCatalog = (id: string, { author, publisher, publishedAt, language }: BookCatalog) =>
  call<BookSummary>("update_book_catalog", {
    args: language ? { id, author, publisher, publishedAt, language } : { id, author, publisher, publishedAt },
  });
/** null goes back to the automatic table of contents. */
export const saveBookToc = (id: string, toc: TocNode[] | null) => call<BookSummary>("save_book_toc", { id, toc });
export const setBookCover = (id: string, path: string) => call<BookSummary>("set_book_cover", { id, path });
export const clearBookCover = (id: string) => call<BookSummary>("clear_book_cover", { id });
/** The cover as a data URL, or null when the book has none. */
export const bookCover = (id: string) => call<string | null>("book_cover", { id });
export const previewBook = (id: string) => call<unknown>("preview_book", { id });
export const reviewBook = (id: string) => call<unknown>("review_book", { id });
export const archiveBook = (id: string, archived: boolean) => call<BookSummary>("archive_book", { id, archived });
export const deleteBook = (id: string) => call<unknown>("delete_book", { id });
export const attachJobs = (id: string, jobIds: string[]) => call<BookSummary>("attach_jobs", { id, jobIds });
export const detachBookJob = (id: string, jobId: string) => call<BookSummary>("detach_book_job", { id, jobId });
export const reorderBook = (id: string, jobIds: string[]) => call<BookSummary>("reorder_book", { id, jobIds });
export const exportBook = (id: string, format: string, path: string, partial = false) =>
  call<ExportFile>("export_book", { args: { id, format, path, partial } });
