import type { JobRecord, OcrMode, PageResult } from "../../api/types";

/** The shown job is asked for again this often while it is queued or running. */
export const EBOOK_POLL_MS = 1500;

export interface EbookFormat {
  /** The format word sent to the back end. */
  id: "epub" | "pdf-reflow" | "pdf-layered";
  label: string;
  hint: string;
  extension: string;
}

export const EBOOK_FORMATS: readonly EbookFormat[] = [
  { id: "epub", label: "EPUB", hint: "可重排电子书，适合阅读器", extension: "epub" },
  { id: "pdf-reflow", label: "重排 PDF", hint: "A4 文字版，适合打印", extension: "pdf" },
  { id: "pdf-layered", label: "双层 PDF", hint: "原页图 + 可检索文字", extension: "pdf" },
];

export const EBOOK_MODES: readonly { id: OcrMode; word: string; hint: string }[] = [
  { id: "books", word: "藏文书籍", hint: "混合排版：整页解析藏文 / 汉 / 拉丁" },
  { id: "tibetan", word: "木刻经版", hint: "木刻经版：切框后逐行识别" },
];

export const PDF_FILTERS = [{ name: "PDF", extensions: ["pdf"] }];

export function ebookFormat(id: string): EbookFormat {
  return EBOOK_FORMATS.find((format) => format.id === id) ?? EBOOK_FORMATS[0];
}

/**
 * The file name of a path or name without a final ".pdf" in any letter case; "untitled" when nothing
 * is left, so an export never gets a name made of its extension alone.
 */
export function pdfFileStem(pathOrName: string): string {
  const name = pathOrName.split(/[/\\]/).pop() ?? "";
  return name.replace(/\.pdf$/i, "") || "untitled";
}

/** The first path that names a PDF, by its ending in any letter case. */
export function firstPdf(paths: readonly string[]): string | null {
  return paths.find((path) => path.toLowerCase().endsWith(".pdf")) ?? null;
}

/** Characters a file name may not hold on some systems, each replaced by "-". */
const UNSAFE_NAME_CHARACTERS = /[/\\?%*:|"<>]/g;

/** The name of the exported file and the ebook's title: the typed title, else the job's file stem. */
export function exportName(title: string, jobName: string): string {
  const chosen = title.trim() || pdfFileStem(jobName);
  return chosen.replace(UNSAFE_NAME_CHARACTERS, "-");
}

export function unfinishedPages(job: Pick<JobRecord, "pages"> | null): PageResult[] {
  return job ? job.pages.filter((page) => page.state !== "done") : [];
}

/** The chosen page stays while the job still has it; otherwise the first page, or 1. */
export function keptPageIndex(job: Pick<JobRecord, "pages">, pageIndex: number): number {
  if (job.pages.some((page) => page.index === pageIndex)) return pageIndex;
  return job.pages[0]?.index ?? 1;
}

/** "识别中 · 6/10 页"; a page count not known yet shows as "?". */
export function progressLine(job: Pick<JobRecord, "state" | "donePages" | "totalPages">): string {
  const word =
    job.state === "done" ? "识别完成" : job.state === "failed" ? "失败" : job.state === "cancelled" ? "已取消" : "识别中";
  return `${word} · ${job.donePages}/${job.totalPages || "?"} 页`;
}

/** Pages the pager counts: the job's total, or the listed pages while the total is not known. */
export function pagerCount(job: Pick<JobRecord, "pages" | "totalPages">): number {
  return job.totalPages || job.pages.length;
}

export function exportButtonText(done: boolean, exporting: boolean, format: EbookFormat): string {
  if (exporting) return "正在生成…";
  return done ? `生成 ${format.label}` : "识别完成后可导出";
}

/** The toast after a retry, naming the pages put back in the queue. */
export function retryToast(unfinished: number): string {
  return unfinished > 0 ? `已重新排队 ${unfinished} 个未完成页` : "已重新排队";
}
