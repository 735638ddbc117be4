/**
 * The recognised text of a woodblock job set again as pecha sides: lines broken by a width measure,
 * lines grouped into sides, and the folio labels in Tibetan digits. Pure functions; the preview and
 * the print file both draw from them.
 */
import type { PageResult } from "../api/types";

/** The options of the pecha preview. Kept only while the preview is shown. */
export interface PechaOptions {
  /** Lines per side, 4 to 8. */
  linesPerPage: number;
  /** The folio number of the first side, 1 to 9999. */
  startFolio: number;
  /** Tibetan letters put before the folio digits; other characters never reach the label. */
  prefix: string;
  /** Flip the drawing left to right, for cutting printing blocks. */
  mirror: boolean;
}

export function defaultPechaOptions(): PechaOptions {
  return { linesPerPage: 6, startFolio: 1, prefix: "", mirror: false };
}

export const LINES_PER_SIDE_CHOICES = [4, 5, 6, 7, 8] as const;
export const START_FOLIO_MAX = 9999;
export const PREFIX_MAX_LENGTH = 4;

/** The widest line, in width units: 54 Tibetan graphemes (1026 units) fit. */
export const PECHA_LINE_WIDTH = 1032;

const WIDTH_SPACE = 6;
const WIDTH_TIBETAN = 19;
const WIDTH_OTHER = 13;

// JavaScript's \s is exactly the white space the measure counts: tab, line feed, vertical tab, form
// feed, carriage return, space, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF.
const WHITE_SPACE = /\s/;
const TIBETAN = /[\u0F00-\u0FFF]/;

let segmenter: Intl.Segmenter | undefined;

/** The user-perceived characters of a text: extended grapheme clusters, segmented for Tibetan. */
export function splitGraphemes(text: string): string[] {
  segmenter ??= new Intl.Segmenter("bo", { granularity: "grapheme" });
  return Array.from(segmenter.segment(text), (part) => part.segment);
}

function graphemeWidth(grapheme: string): number {
  if (WHITE_SPACE.test(grapheme)) return WIDTH_SPACE;
  if (TIBETAN.test(grapheme)) return WIDTH_TIBETAN;
  return WIDTH_OTHER;
}

/** The width of a text in units: white space 6, a Tibetan grapheme 19, any other grapheme 13. */
export function measurePechaWidth(text: string): number {
  let width = 0;
  for (const grapheme of splitGraphemes(text)) width += graphemeWidth(grapheme);
  return width;
}

/** An element of a page's `lines` that recognition read in a margin panel of the source sheet. */
function isMarginLine(element: Record<string, unknown>): boolean {
  return element.kind === "margin" || element.tag === "margin";
}

/**
 * The text a new pecha is set from: the pages in order, each as its recognised lines without those
 * read in the source sheet's margin panels (its own folio numbers and short titles, which would
 * otherwise run into the body text: "…།༡༄༅…"); the new pecha draws folio labels of its own. A page
 * without line elements gives its page text. Pages are separated by a blank line, which the
 * preparation removes like every line break.
 */
export function pechaSourceText(pages: readonly Pick<PageResult, "text" | "lines">[]): string {
  const parts: string[] = [];
  for (const page of pages) {
    const lines = Array.isArray(page.lines) ? page.lines : [];
    const texts = lines.filter(
      (element): element is Record<string, unknown> =>
        Boolean(element) && typeof element === "object" && !Array.isArray(element) && typeof element.text === "string",
    );
    const body =
      texts.length > 0
        ? texts
            .filter((element) => !isMarginLine(element))
            .map((element) => String(element.text))
            .join("\n")
        : page.text;
    if (body.trim() !== "") parts.push(body.trim());
  }
  return parts.join("\n\n");
}

/**
 * The job text as the pecha sets it: pages and lines run on, so every line break goes, together with
 * the spaces and tabs around it. A carriage return without a line feed after it stays and later
 * forces a new line.
 */
export function preparePechaText(text: string): string {
  return text.replace(/[ \t]*\r?\n[ \t]*/g, "");
}

/** Lines per side as a whole number within 4 to 8; 6 when the value gives none. */
export function linesPerSide(linesPerPage: number): number {
  const rounded = Math.round(linesPerPage);
  if (!Number.isFinite(rounded) || rounded === 0) return 6;
  return Math.min(8, Math.max(4, rounded));
}

// A syllable with the tshegs and shads that close it and the spaces after it; a run of tshegs and
// shads with the spaces after it; a run of spaces. Other white space matches nothing and is dropped.
const TOKEN = /[^\s\u0F0B\u0F0D]+[\u0F0B\u0F0D]*[ \t]*|[\u0F0B\u0F0D]+[ \t]*|[ \t]+/y;

function tokens(line: string): string[] {
  const found: string[] = [];
  let at = 0;
  while (at < line.length) {
    TOKEN.lastIndex = at;
    const match = TOKEN.exec(line);
    if (match) {
      found.push(match[0]);
      at = TOKEN.lastIndex;
    } else {
      at += 1;
    }
  }
  return found;
}

/** The text's lines, each at most `PECHA_LINE_WIDTH` wide, broken between tokens where possible. */
export function breakPechaLines(text: string, measure: (text: string) => number = measurePechaWidth): string[] {
  if (text.trim() === "") return [];
  const lines: string[] = [];
  for (const input of text.replace(/\r\n?/g, "\n").split("\n")) {
    let current = "";
    const close = () => {
      lines.push(current.trimEnd());
      current = "";
    };
    for (const token of tokens(input)) {
      // A token goes whole to the next line when it does not fit; only one longer than a whole line
      // is broken, between graphemes.
      if (current !== "" && measure(current + token) > PECHA_LINE_WIDTH) close();
      for (const grapheme of splitGraphemes(token)) {
        if (current !== "" && measure(current + grapheme) > PECHA_LINE_WIDTH) close();
        current += grapheme;
      }
    }
    close();
  }
  return lines;
}

/** The sides of a pecha in reading order, each a list of at most `linesPerSide(linesPerPage)` lines. */
export function layoutPechaLines(
  text: string,
  linesPerPage: number,
  measure: (text: string) => number = measurePechaWidth,
): string[][] {
  const lines = breakPechaLines(text, measure);
  const perSide = linesPerSide(linesPerPage);
  const sides: string[][] = [];
  for (let at = 0; at < lines.length; at += perSide) sides.push(lines.slice(at, at + perSide));
  return sides;
}

/**
 * The folio label: the Tibetan letters of `prefix` (at most four) followed by the whole part of `n` in
 * Tibetan digits; 1 stands in for a number that is not at least 1.
 */
export function tibetanFolioLabel(n: number, prefix: string): string {
  let whole = Math.trunc(n);
  if (!Number.isFinite(whole) || whole < 1) whole = 1;
  const digits = Array.from(String(whole), (digit) => String.fromCodePoint(0x0f20 + Number(digit))).join("");
  const letters = Array.from(prefix)
    .filter((char) => {
      const code = char.codePointAt(0) ?? 0;
      return code >= 0x0f40 && code <= 0x0f6c;
    })
    .slice(0, PREFIX_MAX_LENGTH)
    .join("");
  return letters + digits;
}

/** The label of side `i`: every side has its own folio number. */
export function sideLabel(i: number, options: Pick<PechaOptions, "startFolio" | "prefix">): string {
  return tibetanFolioLabel(options.startFolio + i, options.prefix);
}

/** The caption under side `i` in the preview: leaves count in pairs of sides, front then back. */
export function sideCaption(i: number, startFolio: number): string {
  return `第 ${startFolio + Math.floor(i / 2)} 叶 · ${i % 2 === 0 ? "正面" : "反面"}`;
}

/** The start folio typed into its field: a whole number within 1 to 9999, 1 when unreadable. */
export function readStartFolio(typed: string): number {
  const value = Math.trunc(Number.parseFloat(typed));
  if (!Number.isFinite(value)) return 1;
  return Math.min(START_FOLIO_MAX, Math.max(1, value));
}
