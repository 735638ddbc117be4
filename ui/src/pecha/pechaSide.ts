/**
 * One pecha side as a drawing: a white sheet, a double black frame, two margin rules, the lines of
 * text and the folio label in both margins. `pechaSideDrawing` fixes the geometry once; the preview
 * draws it as SVG elements and `pechaSideSvg` writes it as SVG markup for the print file.
 */
import { linesPerSide, sideLabel, type PechaOptions } from "./pechaLayout";

export const PECHA_SIDE_WIDTH = 1200;
export const PECHA_FONT_FAMILY = "PechaTibetan";
const SVG_NAMESPACE = "http://www.w3.org/2000/svg";

export interface PechaTextLine {
  x: number;
  y: number;
  text: string;
}

export interface PechaSideDrawing {
  /** The height of the side in drawing units; the width is always 1200. */
  height: number;
  /** The folio label, as drawn in both margins. */
  label: string;
  /** The accessible name of the drawing. */
  name: string;
  mirror: boolean;
  frames: { x: number; y: number; width: number; height: number; strokeWidth: number }[];
  /** Path data of the two margin rules. */
  rules: string;
  lines: PechaTextLine[];
  /** Where the label stands in the left and in the right margin; it is turned 90 degrees about it. */
  labels: { x: number; y: number }[];
}

/** The height of a side with `linesPerPage` lines per side, in drawing units. */
export function pechaSideHeight(linesPerPage: number): number {
  return 92 + 42 * linesPerSide(linesPerPage);
}

/** The drawing of side `i`, holding `lines`. */
export function pechaSideDrawing(lines: string[], i: number, options: PechaOptions): PechaSideDrawing {
  const r = pechaSideHeight(options.linesPerPage);
  const label = sideLabel(i, options);
  return {
    height: r,
    label,
    name: `Pecha ${label}`,
    mirror: options.mirror,
    frames: [
      { x: 28, y: 24, width: 1144, height: r - 48, strokeWidth: 2 },
      { x: 34, y: 30, width: 1132, height: r - 60, strokeWidth: 0.6 },
    ],
    rules: `M74 30v${r - 60}M1126 30v${r - 60}`,
    lines: lines.map((text, k) => ({ x: 84, y: 63 + 42 * k, text })),
    labels: [
      { x: 51, y: r / 2 },
      { x: 1148, y: r / 2 },
    ],
  };
}

/** The transform that flips the drawing left to right. */
export const MIRROR_TRANSFORM = `translate(${PECHA_SIDE_WIDTH} 0) scale(-1 1)`;

export const labelTransform = (at: { x: number; y: number }) => `rotate(90 ${at.x} ${at.y})`;

const MARKUP_ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** The text safe inside markup, in element content and in quoted attribute values. */
export function escapeMarkup(text: string): string {
  return text.replace(/[&<>"']/g, (char) => MARKUP_ESCAPES[char]);
}

/** The SVG markup of side `i`. Every text in it is escaped. */
export function pechaSideSvg(lines: string[], i: number, options: PechaOptions): string {
  const side = pechaSideDrawing(lines, i, options);
  const group = side.mirror ? ` transform="${MIRROR_TRANSFORM}"` : "";
  const label = escapeMarkup(side.label);
  const parts = [
    `<svg xmlns="${SVG_NAMESPACE}" viewBox="0 0 ${PECHA_SIDE_WIDTH} ${side.height}" role="img" aria-label="${escapeMarkup(side.name)}">`,
    `<rect width="${PECHA_SIDE_WIDTH}" height="${side.height}" fill="#fff"/>`,
    `<g fill="#000" stroke="#000"${group}>`,
    ...side.frames.map(
      (frame) =>
        `<rect x="${frame.x}" y="${frame.y}" width="${frame.width}" height="${frame.height}" fill="none" stroke-width="${frame.strokeWidth}"/>`,
    ),
    `<path d="${side.rules}" fill="none" stroke-width="1"/>`,
    `<g stroke="none" font-family="${PECHA_FONT_FAMILY}, serif">`,
    ...side.lines.map(
      (line) => `<text x="${line.x}" y="${line.y}" font-size="22" xml:space="preserve">${escapeMarkup(line.text)}</text>`,
    ),
    ...side.labels.map(
      (at) =>
        `<text x="${at.x}" y="${at.y}" font-size="14" text-anchor="middle" dominant-baseline="central" transform="${labelTransform(at)}">${label}</text>`,
    ),
    "</g>",
    "</g>",
    "</svg>",
  ];
  return parts.join("\n");
}
