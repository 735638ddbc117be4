/**
 * The print file of a pecha: one self-contained HTML page holding every side as SVG, the Tibetan font
 * embedded, sized so that the system's browser prints one side per sheet of 280 mm width.
 */
import type { PechaOptions } from "./pechaLayout";
import { PECHA_FONT_FAMILY, escapeMarkup, pechaSideHeight, pechaSideSvg } from "./pechaSide";

export const LEAF_WIDTH_MM = 280;

/** The height of a printed leaf in millimetres, to the nearest whole number: 61 to 100 for 4 to 8 lines. */
export function leafHeightMm(linesPerPage: number): number {
  return Math.round((LEAF_WIDTH_MM * pechaSideHeight(linesPerPage)) / 1200);
}

// Standard Base64 with its padding. The font text goes into the style element as it is, so anything
// else could end the element.
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The text of a font in Base64 fit to stand in a data URL. */
export function isBase64(text: string): boolean {
  return BASE64.test(text);
}

/** The whole print file. The title and every line are escaped; a font that is not Base64 is refused. */
export function buildPechaPrintHtml(
  sides: string[][],
  title: string,
  options: PechaOptions,
  font: string,
  fontType = "font/ttf",
): string {
  if (!isBase64(font)) throw new Error("藏文字体数据无效");
  const height = leafHeightMm(options.linesPerPage);
  const safeTitle = escapeMarkup(title);
  const style = [
    `@font-face { font-family: "${PECHA_FONT_FAMILY}"; src: url("data:${escapeMarkup(fontType)};base64,${font}") format("truetype"); font-display: block; }`,
    "* { box-sizing: border-box; }",
    "body { margin: 0; background: #e7e7e7; color: #111; font-family: system-ui, sans-serif; }",
    ".tools { padding: 16px; text-align: center; font-size: 13px; }",
    ".tools button { padding: 8px 16px; margin: 0 12px; cursor: pointer; }",
    `.leaf { width: ${LEAF_WIDTH_MM}mm; height: ${height}mm; margin: 16px auto; background: #fff; break-after: page; page-break-after: always; }`,
    ".leaf:last-child { break-after: auto; page-break-after: auto; }",
    "svg { display: block; width: 100%; height: 100%; }",
    `@page { size: ${LEAF_WIDTH_MM}mm ${height}mm; margin: 0; }`,
    "@media print { body { background: #fff; } .tools { display: none; } .leaf { margin: 0; } }",
  ];
  const tools = [
    `<div class="tools">`,
    `<span>${safeTitle} · ${sides.length} 叶面 · ${options.mirror ? "镜像制版" : "正向印刷"}</span>`,
    `<button type="button" onclick="window.print()">打印 / 保存 PDF</button>`,
    `<span>自定义纸张：${LEAF_WIDTH_MM} × ${height} mm；缩放 100%；关闭页眉页脚。</span>`,
    `</div>`,
  ];
  return [
    "<!doctype html>",
    `<html lang="bo">`,
    "<head>",
    `<meta charset="utf-8">`,
    `<title>${safeTitle} · Pecha</title>`,
    "<style>",
    ...style,
    "</style>",
    "</head>",
    "<body>",
    ...tools,
    ...sides.map((lines, i) => `<section class="leaf">\n${pechaSideSvg(lines, i, options)}\n</section>`),
    "</body>",
    "</html>",
    "",
  ].join("\n");
}

/**
 * The proposed name of the print file: the job name without its last extension, "-pecha.html" after
 * it; "kelpa" stands in for a name that is only an extension.
 */
export function pechaFileName(jobName: string): string {
  const stem = jobName.replace(/\.[^.]*$/, "");
  return `${stem === "" ? "kelpa" : stem}-pecha.html`;
}
