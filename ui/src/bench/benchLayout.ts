/**
 * How the bench shares its body between the page image and the text. The pages of a woodblock job
 * (long, low sheets) are drawn above the text across the bench's whole width, so that their lines are
 * read at a useful size; book pages stand beside the text. The arrangement follows the job's entry
 * alone, so a job keeps it from its first page to its last, while it is recognised and after. Either
 * way the user can move the border between the two by dragging it or with the arrow keys.
 */
import type { OcrMode } from "../api/types";


export type BenchArrangement = "side" | "stacked";

/** The thumbnail column's width, in pixels. */
export const THUMBS_WIDTH = 88;
/** The border between image and text, in pixels. */
export const SPLITTER_SIZE = 6;
/** The result pane is never narrower than this beside the image. */
export const RESULT_MIN_WIDTH = 280;

/**
 * The image's share of the room, for each arrangement, before the user moves the border. Stacked, the
 * text keeps more than half the height, so that a low window still shows a good many of its lines.
 */
export const DEFAULT_SPLIT: Readonly<Record<BenchArrangement, number>> = { side: 0.6, stacked: 0.4 };
export const SPLIT_MIN = 0.15;
export const SPLIT_MAX = 0.85;
/** One arrow-key press moves the border by this share. */
export const SPLIT_STEP = 0.05;

/** The arrangement of a job's bench: woodblock sheets above the text, book pages beside it. */
export function benchArrangement(mode: OcrMode): BenchArrangement {
  return mode === "tibetan" ? "stacked" : "side";
}

export function clampSplit(share: number): number {
  if (!Number.isFinite(share)) return SPLIT_MIN;
  return Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, Math.round(share * 100) / 100));
}

/** The bench body's box on screen, as the pointer's coordinates are measured. */
export interface BodyBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * The share the border takes when dragged to the pointer: across the room right of the thumbnails
 * when side by side, down the body's height when stacked.
 */
export function splitAtPointer(arrangement: BenchArrangement, body: BodyBox, x: number, y: number): number {
  if (arrangement === "side") {
    const room = body.width - THUMBS_WIDTH - SPLITTER_SIZE;
    return clampSplit(room > 0 ? (x - body.left - THUMBS_WIDTH - SPLITTER_SIZE / 2) / room : SPLIT_MIN);
  }
  const room = body.height - SPLITTER_SIZE;
  return clampSplit(room > 0 ? (y - body.top - SPLITTER_SIZE / 2) / room : SPLIT_MIN);
}

/** The share after a key press on the border; null for a key that does not move it. */
export function splitAfterKey(arrangement: BenchArrangement, share: number, key: string): number | null {
  const grow = arrangement === "side" ? "ArrowRight" : "ArrowDown";
  const shrink = arrangement === "side" ? "ArrowLeft" : "ArrowUp";
  if (key === grow) return clampSplit(share + SPLIT_STEP);
  if (key === shrink) return clampSplit(share - SPLIT_STEP);
  if (key === "Home") return SPLIT_MIN;
  if (key === "End") return SPLIT_MAX;
  return null;
}

/**
 * The grid of the bench body. Side by side: thumbnails, image, border, text, the text never narrower
 * than `RESULT_MIN_WIDTH`. Stacked: the image across the whole width, as tall as it is drawn but at most
 * its share of the height, then the border, then thumbnails beside the text.
 */
export function benchGrid(arrangement: BenchArrangement, share: number) {
  const image = clampSplit(share);
  if (arrangement === "side") {
    // Flex factors in whole percent: when the text pane is held at its least width, the image's factor
    // alone is still above 1, so it takes all the room left (factors summing under 1 would leave a gap).
    const imageShare = Math.round(image * 100);
    return {
      gridTemplateColumns: `${THUMBS_WIDTH}px minmax(0, ${imageShare}fr) ${SPLITTER_SIZE}px minmax(${RESULT_MIN_WIDTH}px, ${100 - imageShare}fr)`,
      gridTemplateRows: "minmax(0, 1fr)",
      gridTemplateAreas: '"thumbs image split result"',
    };
  }
  return {
    gridTemplateColumns: `${THUMBS_WIDTH}px minmax(0, 1fr)`,
    gridTemplateRows: `fit-content(${Math.round(image * 100)}%) ${SPLITTER_SIZE}px minmax(0, 1fr)`,
    gridTemplateAreas: '"image image" "split split" "thumbs result"',
  };
}
