import type { BookSummary, JobRecord, OcrMode } from "../../api/types";

export interface EntryTexts {
  title: string;
  lead: string;
  drop: string;
  note: string;
}

export const ENTRY_TEXTS: Record<OcrMode, EntryTexts> = {
  tibetan: {
    title: "木刻版（经版）",
    lead: "藏文长条经页，按版式切框后逐框识别。图片与 PDF 均可。",
    drop: "拖入经页图片或 PDF，可一次多个",
    note: "按 300 DPI 渲染，保留细小藏文字形",
  },
  books: {
    title: "藏文书籍（混合排版）",
    lead: "现代排版书籍，藏文优先，同时保留汉字与拉丁文。图片与 PDF 均可。",
    drop: "拖入书页图片或 PDF，可一次多个",
    note: "整页解析后按块校对，可对照原图高亮",
  },
};

export const FILE_FILTERS = [
  { name: "文档与图片", extensions: ["pdf", "jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"] },
];

/** The page a job opens at: the asked-for page when the job has it, else its first page, else 1. */
export function openingPage(job: Pick<JobRecord, "pages">, asked: number | null = null): number {
  if (asked !== null && job.pages.some((page) => page.index === asked)) return asked;
  return job.pages[0]?.index ?? 1;
}

/**
 * The books the job may be added to: none once any book, archived or not, holds it; otherwise the
 * unarchived books of the entry's mode, in list order.
 */
export function offeredBooks(books: readonly BookSummary[], jobId: string, mode: OcrMode): BookSummary[] {
  if (books.some((book) => book.files.some((file) => file.jobId === jobId))) return [];
  return books.filter((book) => book.mode === mode && !book.archivedAt);
}
