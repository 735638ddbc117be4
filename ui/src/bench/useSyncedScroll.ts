import { useRef, type RefObject } from "react";
import type { PageResult } from "../api/types";
import type { ProofBlock } from "./blocks";
import { centeredScrollTop, followScrollLeft, imageAcross, imageSpan, nearestBlock, type Span } from "./scrollSync";

interface SyncedScroll {
  blocks: ProofBlock[];
  page: PageResult | null;
  /** The page has blocks and known dimensions. */
  synced: boolean;
  imagePane: RefObject<HTMLDivElement | null>;
  imageWrapper: RefObject<HTMLDivElement | null>;
  resultPane: RefObject<HTMLDivElement | null>;
  setActiveBlock: (id: string) => void;
}

/** An element's top within a scrolling pane's content. */
function topWithin(pane: HTMLElement, element: Element): number {
  return element.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop;
}

/** An element's left within a scrolling pane's content. */
function leftWithin(pane: HTMLElement, element: Element): number {
  return element.getBoundingClientRect().left - pane.getBoundingClientRect().left + pane.scrollLeft;
}

function blockElement(pane: HTMLElement, id: string): Element | null {
  return pane.querySelector(`[data-block="${CSS.escape(id)}"]`);
}

/**
 * Keeps the image pane and the result pane on the same block: scrolling either brings the block
 * nearest its middle to the middle of the other and highlights it. The image pane follows along both
 * of its axes: a zoomed page scrolls sideways to the line, and a sideways scroll of the image counts
 * in finding the block in view. Spans are measured on every scroll event, so they follow the zoom and
 * the text's reflow. The pane that scrolls holds the lock while the scroll it causes in the other pane
 * arrives, so that scroll is not answered back.
 */
export function useSyncedScroll({ blocks, page, synced, imagePane, imageWrapper, resultPane, setActiveBlock }: SyncedScroll) {
  const lock = useRef<"image" | "text" | null>(null);
  const holds = useRef(0);
  const pageHeight = page?.dimensions?.height ?? 0;
  const pageWidth = page?.dimensions?.width ?? 0;

  // The scroll event of the pane we move is delivered in the frame after the one that moved it, so
  // the lock lasts two animation frames; a newer hold is never ended by an older one's release.
  const hold = (side: "image" | "text") => {
    lock.current = side;
    const mine = ++holds.current;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (holds.current === mine) lock.current = null;
      }),
    );
  };

  const imageGeometry = () => {
    const pane = imagePane.current;
    const wrapper = imageWrapper.current;
    if (!pane || !wrapper || !(pageHeight > 0)) return null;
    const drawn = wrapper.getBoundingClientRect();
    return { top: topWithin(pane, wrapper), left: leftWithin(pane, wrapper), height: drawn.height, width: drawn.width };
  };

  const imageSpans = (): Span[] => {
    const geometry = imageGeometry();
    if (!geometry) return [];
    return blocks.flatMap((block) => {
      if (!block.bbox) return [];
      const span: Span = imageSpan(block.id, block.bbox, pageHeight, geometry.top, geometry.height);
      return pageWidth > 0 ? [{ ...span, ...imageAcross(block.bbox, pageWidth, geometry.left, geometry.width) }] : [span];
    });
  };

  const textSpans = (): Span[] => {
    const pane = resultPane.current;
    if (!pane) return [];
    return blocks.map((block) => {
      const element = blockElement(pane, block.id);
      if (!element) return { id: block.id, start: 0, end: 0 };
      const start = topWithin(pane, element);
      return { id: block.id, start, end: start + element.getBoundingClientRect().height };
    });
  };

  /** Scrolls the image pane so that the block's box sits in its middle, and across to the line. */
  const showInImage = (id: string) => {
    const block = blocks.find((candidate) => candidate.id === id);
    const image = imagePane.current;
    const geometry = imageGeometry();
    if (!block?.bbox || !image || !geometry) return;
    const span = imageSpan(block.id, block.bbox, pageHeight, geometry.top, geometry.height);
    image.scrollTop = centeredScrollTop(image.clientHeight, span.start, span.end - span.start);
    if (pageWidth > 0 && image.scrollWidth > image.clientWidth) {
      const across = imageAcross(block.bbox, pageWidth, geometry.left, geometry.width);
      image.scrollLeft = followScrollLeft(image.clientWidth, across.left, across.right - across.left);
    }
  };

  const onImageScroll = () => {
    const pane = imagePane.current;
    if (!synced || lock.current === "text" || !pane) return;
    const id = nearestBlock(imageSpans(), pane.scrollTop, pane.scrollTop + pane.clientHeight, {
      left: pane.scrollLeft,
      right: pane.scrollLeft + pane.clientWidth,
    });
    if (!id) return;
    setActiveBlock(id);
    hold("image");
    const result = resultPane.current;
    const element = result && blockElement(result, id);
    if (result && element) {
      result.scrollTop = centeredScrollTop(result.clientHeight, topWithin(result, element), element.getBoundingClientRect().height);
    }
  };

  const onResultScroll = () => {
    const pane = resultPane.current;
    if (!synced || lock.current === "image" || !pane) return;
    const id = nearestBlock(textSpans(), pane.scrollTop, pane.scrollTop + pane.clientHeight);
    if (!id) return;
    setActiveBlock(id);
    hold("text");
    showInImage(id);
  };

  /** Brings a block the user picked in the text (to edit it) into view on the image. */
  const revealInImage = (id: string) => {
    if (!synced) return;
    hold("text");
    showInImage(id);
  };

  return { onImageScroll, onResultScroll, revealInImage };
}
