/**
 * The width of a pecha line as the Tibetan face really sets it. The sides are drawn 1200 units wide
 * with the text at font size 22, and a 2D canvas measures text in pixels at a given pixel size, so
 * the width of a text set at 22 px is its width in drawing units, comparable with the line width of
 * the layout. Glyphs the face lacks fall back to the serif face, as in the drawing itself.
 */
import { PECHA_FONT_FAMILY } from "./pechaSide";

/** The font size of the pecha's text lines, in drawing units. */
export const PECHA_TEXT_SIZE = 22;

/**
 * A measure of text in the pecha face, or null where the page cannot measure text (no canvas). Call it
 * once the face has loaded: before, the fallback face would be measured.
 */
export function pechaFaceMeasure(): ((text: string) => number) | null {
  if (typeof document === "undefined") return null;
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = document.createElement("canvas").getContext("2d");
  } catch {
    context = null;
  }
  if (!context || typeof context.measureText !== "function") return null;
  const ctx = context;
  ctx.font = `${PECHA_TEXT_SIZE}px "${PECHA_FONT_FAMILY}", serif`;
  const widths = new Map<string, number>();
  return (text: string) => {
    let width = widths.get(text);
    if (width === undefined) {
      width = ctx.measureText(text).width;
      // The layout measures every line again as it grows; the cache stays small enough per layout.
      if (widths.size > 50_000) widths.clear();
      widths.set(text, width);
    }
    return width;
  };
}
