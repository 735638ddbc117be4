import { ArrowRight } from "lucide-react";
import type { BookSummary } from "../../api/types";
import { previewSummary, type BookPreview } from "./bookModel";

export interface BookPreviewPanelProps {
  book: Pick<BookSummary, "mode">;
  preview: BookPreview;
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

/** The sampled pages of a book, first, middle and last, to check the reading order before exporting. */
export function BookPreviewPanel({ book, preview, onOpen }: BookPreviewPanelProps) {
  return (
    <section className="book-preview" aria-label="抽页预览">
      <p className="muted">{previewSummary(preview)}</p>
      {preview.pages.map((page) => {
        const text = page.text.trim();
        return (
          <article key={`${page.jobId}:${page.pageIndex}`} className="book-preview-page">
            <header className="book-preview-head">
              <strong>第 {page.pageNumber} 页</strong>
              <span className="muted books-text book-preview-file">{page.fileName}</span>
              <button type="button" className="btn btn-small" onClick={() => onOpen(page.jobId, book.mode, page.pageIndex)}>
                去这一页
                <ArrowRight size={12} strokeWidth={1.9} aria-hidden="true" />
              </button>
            </header>
            {text !== "" ? (
              <div className="ebook-text book-preview-text">{text}</div>
            ) : (
              <p className="muted">这一页没有进入正文的文字。</p>
            )}
          </article>
        );
      })}
    </section>
  );
}
