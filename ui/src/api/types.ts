/** Records the back end answers with, as the page reads them. Keys are the back end's camelCase keys. */

export type JobState = "queued" | "running" | "done" | "failed" | "cancelled";
export type SourceKind = "pdf" | "image";
export type OcrMode = "tibetan" | "books";
export type AppLocale = "zh" | "bo";
export type EngineMode = "auto" | "local";

export interface AppInfo {
  version: string;
  engineDir: string;
  jobsDir: string;
  booksDir: string;
  dataDir: string;
  defaultDataDir: string;
  settingsPath: string;
  usingCustomDataDir: boolean;
  maxPages: number | null;
  locale: AppLocale;
  python: string;
  modelsDir: string | null;
  engineMode: EngineMode;
}

export interface PageDimensions {
  width: number;
  height: number;
}

export interface PageResult {
  index: number;
  state: JobState;
  text: string;
  /** The engine's line and block output, opaque to the page except where the block views read it. */
  lines: unknown;
  error?: string | null;
  dimensions?: PageDimensions | null;
  segmentation?: unknown;
  /** What made the engine's reading of the page suspicious, in the engine's words; absent when nothing did. */
  warnings?: string[];
  /** The text was changed by hand since the page was last recognised. */
  edited?: boolean;
}

export interface JobRecord {
  id: string;
  owner: string;
  name: string;
  kind: SourceKind;
  mode: OcrMode;
  state: JobState;
  createdAt: string;
  updatedAt: string;
  totalPages: number;
  donePages: number;
  pages: PageResult[];
  text: string;
  error?: string | null;
  expiresAt: number;
}

export interface JobSummary {
  id: string;
  name: string;
  kind: SourceKind;
  mode: OcrMode;
  state: JobState;
  totalPages: number;
  donePages: number;
  /** Done pages over total pages, normally 0 to 1. */
  progress: number;
  createdAt: string;
  updatedAt: string;
  error?: string | null;
  /** Pages whose reading the engine warned about; absent when there are none. */
  warnedPages?: number;
  /** Pages whose text was changed by hand since they were last recognised. */
  editedPages?: number;
}

export interface TocNode {
  title: string;
  level: number;
  pageNumber: number;
}

export interface BookFileEntry {
  jobId: string;
  order: number;
  fileName: string;
  mode: OcrMode;
  /** A job state word, or "missing" when the job no longer exists. */
  status: JobState | "missing";
  progress: number;
  donePages: number;
  pageCount: number;
  startPage?: number;
  endPage?: number;
  error?: string;
}

export interface BookSummary {
  id: string;
  title: string;
  mode: OcrMode;
  status: string;
  /** Whole-book progress in percent. */
  progress: number;
  fileCount: number;
  pageCount: number;
  donePages: number;
  createdAt: string;
  updatedAt: string;
  archivedAt?: string;
  author?: string;
  publisher?: string;
  publishedAt?: string;
  language?: string;
  cover?: string;
  toc?: TocNode[];
  files: BookFileEntry[];
}

export interface ExportFile {
  path: string;
  filename: string;
  bytes: number;
}

export interface UpdateCheck {
  current: string;
  latest: string;
  /** A newer version with a package for this system. */
  available: boolean;
  notes?: string | null;
  /** The manifest's version is newer, whether or not it has a package for this system. */
  newer?: boolean;
  /** False when this build has no update server: nothing was asked. */
  configured?: boolean;
}

/** One engine's entry in the answer of `engine_status`, as far as the page relies on it. */
export interface EngineStatusEntry {
  available?: unknown;
  reason?: unknown;
  model?: unknown;
}

/** The answer of `engine_status`: engine name to its entry. Its shape comes from the outside engine. */
export type EngineStatus = Record<string, EngineStatusEntry | unknown>;
