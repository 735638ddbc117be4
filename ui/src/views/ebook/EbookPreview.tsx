import { useState } from "react";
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

/** A page this many times wider than tall (a woodblock sheet) is drawn above its text, across the card. */
export const WIDE_PREVIEW_RATIO = 2;

/** Whether a page of this size is drawn across the card; unknown sizes are not. */
export function isWidePage(width: number | undefined, height: number | undefined): boolean {
  return Boolean(width && height && width > 0 && height > 0 && width / height >= WIDE_PREVIEW_RATIO);
}

/**
 * Step 3: one page's scan beside its recognised text, with the pager. A long, low woodblock sheet is
 * drawn across the card above its text, as tall as it is drawn, instead of shrunk into half the card.
 */
export function EbookPreview({ page, pageIndex, count, active, pageImage, onPageIndex, onRetryPage }: EbookPreviewProps) {
  const [drawn, setDrawn] = useState<{ url: string; wide: boolean } | null>(null);
  const wide = isWidePage(page.dimensions?.width, page.dimensions?.height) || (drawn !== null && drawn.url === pageImage && drawn.wide);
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
      <div className={wide ? "ebook-split is-wide" : "ebook-split"}>
        <div className="ebook-scan">
          {pageImage ? (
            <img
              src={pageImage}
              alt={`第 ${page.index} 页`}
              onLoad={(event) => setDrawn({ url: pageImage, wide: isWidePage(event.currentTarget.naturalWidth, event.currentTarget.naturalHeight) })}
            />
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
