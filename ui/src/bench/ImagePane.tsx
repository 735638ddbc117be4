import { useCallback, useEffect, useRef, useState, type RefObject, type UIEvent } from "react";
import { pageImage } from "../api/commands";
import type { PageResult } from "../api/types";
import type { ProofBlock } from "./blocks";
import { boxPercent } from "./scrollSync";
import { zoomWidth, type Zoom } from "./zoom";
import "./ImagePane.css";

/** While a job is being rendered, a missing page image is asked for again after this long. */
export const IMAGE_RETRY_MS = 800;

export interface ImagePaneProps {
  jobId: string;
  /** The job is queued or running. */
  active: boolean;
  page: PageResult;
  blocks: ProofBlock[];
  /** Boxes are drawn and the panes scroll together. */
  synced: boolean;
  activeBlock: string | null;
  onActiveBlock: (id: string | null) => void;
  zoom: Zoom;
  paneRef: RefObject<HTMLDivElement | null>;
  wrapperRef: RefObject<HTMLDivElement | null>;
  onScroll: (event: UIEvent<HTMLDivElement>) => void;
  /** Another page's image starts loading. */
  onLoadStart: () => void;
  /** The drawn image's own size, once it has loaded. */
  onImageSize?: (width: number, height: number) => void;
}

/** The scan of the page shown, with the page's blocks laid over it as boxes. */
export function ImagePane(props: ImagePaneProps) {
  const { jobId, active, page, blocks, synced, activeBlock, onActiveBlock, zoom, paneRef, wrapperRef } = props;
  const [imageUrl, setImageUrl] = useState<string | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  const loadedKey = useRef("");
  const onLoadStart = useRef(props.onLoadStart);
  onLoadStart.current = props.onLoadStart;
  // Bumped by "重试加载" so that a stale answer of the manual load is told apart.
  const generation = useRef(0);

  useEffect(() => {
    const key = `${jobId}:${page.index}`;
    if (loadedKey.current === key) return;
    let cancelled = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    setImageFailed(false);
    setImageUrl(null);
    onLoadStart.current();
    const load = () => {
      pageImage(jobId, page.index).then(
        (url) => {
          if (cancelled) return;
          loadedKey.current = key;
          setImageUrl(url);
          setImageFailed(false);
        },
        () => {
          if (cancelled) return;
          setImageUrl(null);
          // The back end may not have rendered the page yet.
          if (active) retry = setTimeout(load, IMAGE_RETRY_MS);
          else setImageFailed(true);
        },
      );
    };
    load();
    return () => {
      cancelled = true;
      clearTimeout(retry);
    };
  }, [jobId, page.index, page.state, active]);

  const reload = useCallback(() => {
    const key = `${jobId}:${page.index}`;
    const mine = ++generation.current;
    loadedKey.current = "";
    setImageFailed(false);
    setImageUrl(null);
    pageImage(jobId, page.index).then(
      (url) => {
        if (generation.current !== mine || `${jobId}:${page.index}` !== key) return;
        loadedKey.current = key;
        setImageUrl(url);
      },
      () => {
        if (generation.current === mine) setImageFailed(true);
      },
    );
  }, [jobId, page.index]);
  // A page change makes any manual load in flight stale.
  useEffect(() => () => void generation.current++, [jobId, page.index]);

  const width = page.dimensions?.width ?? 0;
  const height = page.dimensions?.height ?? 0;

  return (
    <div className="bench-image" ref={paneRef} onScroll={props.onScroll}>
      {imageFailed ? (
        <div className="empty-state">
          <p className="muted">无法加载页面图片</p>
          <button type="button" className="btn btn-primary" onClick={reload}>
            重试加载
          </button>
        </div>
      ) : imageUrl ? (
        <div className="page-figure" ref={wrapperRef} style={{ width: zoomWidth(zoom) }}>
          <img
            src={imageUrl}
            alt={`第 ${page.index} 页原图`}
            onError={() => setImageFailed(true)}
            onLoad={(event) => props.onImageSize?.(event.currentTarget.naturalWidth, event.currentTarget.naturalHeight)}
          />
          {synced && (
            <div className="page-boxes" aria-hidden="true">
              {blocks.map((block) =>
                block.bbox ? (
                  <div
                    key={block.id}
                    data-block={block.id}
                    className={block.id === activeBlock ? "page-box is-active" : "page-box"}
                    style={boxPercent(block.bbox, width, height)}
                    title={`${block.type} · ${[...block.text].slice(0, 40).join("")}`}
                    onPointerEnter={() => onActiveBlock(block.id)}
                    onPointerLeave={() => onActiveBlock(null)}
                    onClick={() => onActiveBlock(block.id)}
                  />
                ) : null,
              )}
            </div>
          )}
        </div>
      ) : (
        <p className="muted bench-empty image-note">{active ? "正在转图…" : "正在加载原图…"}</p>
      )}
    </div>
  );
}
