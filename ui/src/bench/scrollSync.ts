import type { BlockBox } from "./blocks";

/**
 * A block's extent along one pane, in pixels from the top of the pane's scrolled content; on the image
 * pane also across it (`left` and `right` from the left of its scrolled content).
 */
export interface Span {
  id: string;
  start: number;
  end: number;
  left?: number;
  right?: number;
}

/** The visible part of a pane across its content: from its scroll offset to that plus its width. */
export interface Across {
  left: number;
  right: number;
}

/**
 * The block whose span centre lies nearest the viewport's centre. Spans of no length are never
 * chosen; on a tie the earlier block wins. Given the viewport's extent across (a pane scrolled
 * sideways, such as a zoomed page image), a span lying wholly to one side of it counts as farther
 * by the gap between them, so the block in view wins over one level with it in another column.
 */
export function nearestBlock(spans: readonly Span[], top: number, bottom: number, across?: Across): string | null {
  if (spans.length === 0 || !(bottom > top)) return null;
  const centre = (top + bottom) / 2;
  let best: Span | null = null;
  let bestDistance = Infinity;
  for (const span of spans) {
    if (!(span.end > span.start)) continue;
    let distance = Math.abs((span.start + span.end) / 2 - centre);
    if (across && span.left !== undefined && span.right !== undefined) {
      distance += Math.max(0, across.left - span.right, span.left - across.right);
    }
    if (distance < bestDistance) {
      best = span;
      bestDistance = distance;
    }
  }
  return best ? best.id : null;
}

/** The scroll offset that puts an extent in the middle of a viewport, never above the content's top. */
export function centeredScrollTop(viewportHeight: number, start: number, height: number): number {
  if (!(viewportHeight > 0) || height < 0) return 0;
  return Math.max(0, start - viewportHeight / 2 + height / 2);
}

/** Where a box lies along the drawn image: `top` is the image's top inside the pane's content. */
export function imageSpan(
  id: string,
  box: BlockBox,
  pageHeight: number,
  top: number,
  drawnHeight: number,
): Span {
  const start = top + (box.y / pageHeight) * drawnHeight;
  return { id, start, end: start + (box.h / pageHeight) * drawnHeight };
}

/** Room kept on the left when a line wider than the pane is brought into view at its beginning. */
export const FOLLOW_MARGIN = 12;

/**
 * The sideways scroll offset that brings an extent into view: centred when it fits the viewport, else
 * its beginning at the left (a line is read from its start), never left of the content's edge.
 */
export function followScrollLeft(viewportWidth: number, start: number, width: number): number {
  if (!(viewportWidth > 0) || width < 0) return 0;
  if (width <= viewportWidth) return Math.max(0, start - viewportWidth / 2 + width / 2);
  return Math.max(0, start - FOLLOW_MARGIN);
}

/** Where a box lies across the drawn image: `left` is the image's left inside the pane's content. */
export function imageAcross(box: BlockBox, pageWidth: number, left: number, drawnWidth: number): Across {
  const start = left + (box.x / pageWidth) * drawnWidth;
  return { left: start, right: start + (box.w / pageWidth) * drawnWidth };
}

/** A box as percentages of the drawn page, for placing it over the image. */
export function boxPercent(box: BlockBox, width: number, height: number) {
  return {
    left: `${(box.x / width) * 100}%`,
    top: `${(box.y / height) * 100}%`,
    width: `${(box.w / width) * 100}%`,
    height: `${(box.h / height) * 100}%`,
  };
}
