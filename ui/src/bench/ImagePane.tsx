import { useCallback, useEffect, useRef, useState, type RefObject, type UIEvent } from "react";
import { pageImage } from "../api/commands";
import type { PageResult } from "../api/types";
import { errorText } from "../bridge/errors";
import type { ProofBlock } from "./blocks";
import { boxPercent } from "./scrollSync";
import { zoomWidth, type Zoom } from "./zoom";
import "./ImagePane.css";

/** While a job is being rendered, a missing page image is asked for again after this long. */
export const IMAGE_RETRY_MS = 800;

/**
 * What the pane says when the page's image cannot be shown: the reason, and what to do about it. The
 * page images are made by the engine from the submitted file; when the job failed before it made them
 * (an engine that cannot start), the job's message above the panes says why and what to install.
 */
export function imageFailureLines(reason: string, job: { state: string; error?: string | null }): string[] {
  if (job.state === "failed" && job.error) {
    return [reason, "识别引擎没能把这份文件转成页面图片，原因见上方。引擎可用后，点「重试」重新识别。"];
  }
  return [reason, "页面图片由识别引擎从文件生成。点「重试加载」再读一次；仍然不行时，点「重试本页」重新识别这一页。"];
}

export interface ImagePaneProps {
  /** The job's state and message, which tell why a page has no image. */
  job: { state: string; error?: string | null };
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
}

/** The scan of the page shown, with the page's blocks laid over it as boxes. */
export function ImagePane(props: ImagePaneProps) {
  const { jobId, active, page, blocks, synced, activeBlock, onActiveBlock, zoom, paneRef, wrapperRef } = props;
  const [imageUrl, setImageUrl] = useState<string | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  // Why the image could not be had: the back end's sentence, or that the image could not be drawn.
  const [failure, setFailure] = useState("");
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
        (error) => {
          if (cancelled) return;
          setImageUrl(null);
          setFailure(errorText(error));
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
      (error) => {
        if (generation.current !== mine) return;
        setFailure(errorText(error));
        setImageFailed(true);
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
        <div className="empty-state image-failure" role="status">
          <p className="image-failure-title">无法显示第 {page.index} 页原图</p>
          {imageFailureLines(failure, props.job).map((line, index) => (
            <p key={index} className={index === 0 ? "fail-text" : "muted"}>
              {line}
            </p>
          ))}
          <button type="button" className="btn btn-primary" onClick={reload}>
            重试加载
          </button>
        </div>
      ) : imageUrl ? (
        <div className="page-figure" ref={wrapperRef} style={{ width: zoomWidth(zoom) }}>
          <img
            src={imageUrl}
            alt={`第 ${page.index} 页原图`}
            onError={() => {
              setFailure("图片已读到，但无法显示");
              setImageFailed(true);
            }}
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
                    title={[...block.text].slice(0, 40).join("")}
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
