import { ChevronLeft, ChevronRight, RotateCcw } from "lucide-react";
import type { PageResult } from "../../api/types";

export interface EbookPreviewProps {
  page: PageResult;
  pageIndex: number;
  /** The pages the pager counts. */
  count: number;
  active: boolean;
  pageImage: string | null;
  onPageIndex: (index: number) => void;
  onRetryPage: () => void;
}

/** Step 3: one page's scan beside its recognised text, with the pager. */
export function EbookPreview({ page, pageIndex, count, active, pageImage, onPageIndex, onRetryPage }: EbookPreviewProps) {
  return (
    <section className="card ebook-preview">
      <div className="ebook-preview-head">
        <h2>3. 预览</h2>
        <div className="ebook-pager">
          {!active && page.state !== "done" && (
            <button type="button" className="btn btn-primary btn-small" onClick={onRetryPage}>
              <RotateCcw size={13} strokeWidth={1.9} aria-hidden="true" />
              重试第 {page.index} 页
            </button>
          )}
          <button
            type="button"
            className="btn btn-small"
            disabled={pageIndex <= 1}
            onClick={() => onPageIndex(Math.max(1, pageIndex - 1))}
          >
            <ChevronLeft size={13} strokeWidth={2} aria-hidden="true" />
            上一页
          </button>
          <span className="ebook-page-count">
            {page.index} / {count}
          </span>
          <button
            type="button"
            className="btn btn-small"
            disabled={pageIndex >= count}
            onClick={() => onPageIndex(pageIndex + 1)}
          >
            下一页
            <ChevronRight size={13} strokeWidth={2} aria-hidden="true" />
          </button>
        </div>
      </div>
      <div className="ebook-split">
        <div className="ebook-scan">
          {pageImage ? (
            <img src={pageImage} alt={`第 ${page.index} 页`} />
          ) : (
            <p className="muted ebook-scan-empty">页面图尚未生成</p>
          )}
        </div>
        <div className="ebook-text" lang="bo">
          {page.text.trim() ? (
            page.text.trim()
          ) : (
            <span className="muted">{active ? "本页还在识别…" : "这一页没有文字"}</span>
          )}
        </div>
      </div>
    </section>
  );
}
