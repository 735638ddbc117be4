import { ArrowRight, ListChecks } from "lucide-react";
import type { BookSummary } from "../../api/types";
import { reviewKindLabel, reviewSummary, type BookReview } from "./bookModel";

export interface BookReviewPanelProps {
  book: Pick<BookSummary, "mode">;
  review: BookReview;
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

/** The pre-export review: the pages worth a look before the book is exported. */
export function BookReviewPanel({ book, review, onOpen }: BookReviewPanelProps) {
  return (
    <section className="book-review" aria-labelledby="book-review-heading">
      <div className="book-section-head">
        <ListChecks size={15} strokeWidth={1.9} aria-hidden="true" />
        <h2 id="book-review-heading">导出前校对</h2>
        <span className="muted">{reviewSummary(review)}</span>
      </div>
      {review.items.length === 0 ? (
        <p className="muted">没有需要优先核对的页。</p>
      ) : (
        <ol className="book-review-list">
          {review.items.map((item) => (
            <li key={`${item.kind}:${item.jobId}:${item.pageIndex}`}>
              <span className={`badge book-review-kind${item.kind === "warning" ? " warned" : ""}`}>{reviewKindLabel(item.kind)}</span>
              <span className="books-text book-review-where">
                第 {item.pageNumber} 页 · {item.fileName}
                {item.warnings.length > 0 && <small className="book-review-warning">{item.warnings.join("；")}</small>}
              </span>
              <button type="button" className="btn btn-small" onClick={() => onOpen(item.jobId, book.mode, item.pageIndex)}>
                去这一页
                <ArrowRight size={12} strokeWidth={1.9} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
