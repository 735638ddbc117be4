import { RotateCcw } from "lucide-react";
import type { PageResult } from "../../api/types";
import { PageStepper } from "../../components/PageStepper";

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
          <PageStepper
            page={pageIndex}
            count={count}
            onPage={onPageIndex}
            position={`${page.index} / ${count}`}
            positionClassName="ebook-page-count"
          />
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
