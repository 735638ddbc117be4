/** The image zoom: null is 100 percent (the image as wide as its pane). */
export type Zoom = number | null;

export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 3;
export const ZOOM_STEP = 0.1;

/** One press of "−" (direction -1) or "+" (direction 1). */
export function stepZoom(zoom: Zoom, direction: 1 | -1): number {
  const next = Math.round(((zoom ?? 1) + direction * ZOOM_STEP) * 100) / 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

/** The zoom as the toolbar shows it: "90%". */
export function zoomLabel(zoom: Zoom): string {
  return `${Math.round((zoom ?? 1) * 100)}%`;
}

/** The image wrapper's width as a share of the pane, in whole percent. */
export function zoomWidth(zoom: Zoom): string {
  return zoom === null ? "100%" : `${Math.round(zoom * 100)}%`;
}
