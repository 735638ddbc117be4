import type { BlockBox } from "./blocks";

/** A block's extent along one pane, in pixels from the top of the pane's scrolled content. */
export interface Span {
  id: string;
  start: number;
  end: number;
}

/**
 * The block whose span centre lies nearest the viewport's centre. Spans of no length are never
 * chosen; on a tie the earlier block wins.
 */
export function nearestBlock(spans: readonly Span[], top: number, bottom: number): string | null {
  if (spans.length === 0 || !(bottom > top)) return null;
  const centre = (top + bottom) / 2;
  let best: Span | null = null;
  let bestDistance = Infinity;
  for (const span of spans) {
    if (!(span.end > span.start)) continue;
    const distance = Math.abs((span.start + span.end) / 2 - centre);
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

/** A box as percentages of the drawn page, for placing it over the image. */
export function boxPercent(box: BlockBox, width: number, height: number) {
  return {
    left: `${(box.x / width) * 100}%`,
    top: `${(box.y / height) * 100}%`,
    width: `${(box.w / width) * 100}%`,
    height: `${(box.h / height) * 100}%`,
  };
}
