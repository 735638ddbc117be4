import type { PageResult } from "../api/types";

/** A box in page-image pixels. */
export interface BlockBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** One line or layout block of a recognised page, rebuilt from the page's `lines` on every drawing. */
export interface ProofBlock {
  id: string;
  /** The engine's tag ("text", "heading", "margin", "table", ...). */
  type: string;
  /** Position among the blocks kept, from 0. */
  order: number;
  /** Untrimmed. */
  text: string;
  bbox: BlockBox | null;
  /** The layout block the engine read the line in ("r2b1"), or null when the line names none. */
  group: string | null;
}

export type BlockKind = "title" | "table" | "figure" | "text";

/** A table read from a block's text: rows of cell texts, never padded to one length. */
export type TableForm = string[][];

function usableBox(value: unknown): BlockBox | null {
  if (!value || typeof value !== "object") return null;
  const { x, y, w, h } = value as Record<string, unknown>;
  if (typeof x !== "number" || typeof w !== "number" || w <= 0) return null;
  if (typeof h !== "number" || !(h > 0)) return null;
  return { x, y: typeof y === "number" ? y : 0, w, h };
}

/**
 * The blocks of a page. Elements that are not objects, or whose `id` or `text` is not a string, are
 * skipped (numeric ids name no block that `save_block` could find).
 */
export function pageBlocks(page: Pick<PageResult, "lines"> | null | undefined): ProofBlock[] {
  const lines = page?.lines;
  if (!Array.isArray(lines)) return [];
  const blocks: ProofBlock[] = [];
  for (const element of lines) {
    if (!element || typeof element !== "object" || Array.isArray(element)) continue;
    const { id, text, tag, bbox, block } = element as Record<string, unknown>;
    if (typeof id !== "string" || typeof text !== "string") continue;
    blocks.push({
      id,
      type: typeof tag === "string" ? tag : "text",
      order: blocks.length,
      text,
      bbox: usableBox(bbox),
      group: typeof block === "string" ? block : null,
    });
  }
  return blocks;
}

/** The kind a tag is drawn as. Every tag starting with "h" counts as a heading ("h2", "header", "heading"). */
export function blockKind(tag: string): BlockKind {
  const lower = tag.toLowerCase();
  if (lower === "title" || lower.startsWith("h")) return "title";
  if (lower.includes("table")) return "table";
  if (lower === "figure" || lower === "image" || lower === "picture") return "figure";
  return "text";
}

/** Lines of one layout block as recognition found them: read together, as one paragraph or title. */
export interface BlockGroup {
  /** The id of its first line: unique on the page. */
  key: string;
  kind: BlockKind;
  blocks: ProofBlock[];
}

/**
 * The page's lines gathered into the layout blocks recognition found: neighbours that name the same
 * block and are drawn as the same kind form one group, as they form one paragraph of the page text. A
 * line without a block name, and a line holding a table, stands alone.
 */
export function blockGroups(blocks: readonly ProofBlock[]): BlockGroup[] {
  const groups: BlockGroup[] = [];
  let open: BlockGroup | null = null;
  for (const block of blocks) {
    const kind = blockKind(block.type);
    const joins =
      open !== null &&
      block.group !== null &&
      open.blocks[open.blocks.length - 1].group === block.group &&
      open.kind === kind &&
      parseHtmlTable(block.text) === null &&
      parseHtmlTable(open.blocks[0].text) === null;
    if (joins && open) {
      open.blocks.push(block);
    } else {
      open = { key: block.id, kind, blocks: [block] };
      groups.push(open);
    }
  }
  return groups;
}

const TABLE_START = /^<table[\s>]/i;
const TABLE_END = /<\/table>/i;
const ROW = /<tr(?:\s[^>]*)?>([\s\S]*?)<\/tr\s*>/gi;
const CELL = /<t[dh](?:\s[^>]*)?>([\s\S]*?)<\/t[dh]\s*>/gi;

/** The plain text of a cell's inner markup. Entities are decoded once: "&amp;lt;" reads "&lt;". */
export function cleanCell(inner: string): string {
  return inner
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<[^>]*>/g, "")
    .replace(/&nbsp;/gi, " ")
    .replace(/&lt;/gi, "<")
    .replace(/&gt;/gi, ">")
    .replace(/&quot;/gi, '"')
    .replace(/&#39;/gi, "'")
    .replace(/&amp;/gi, "&")
    .replace(/\u00a0/g, " ")
    .trim();
}

/**
 * Reads a block text that is an HTML table into rows of plain cell texts. The markup is only read
 * here, never handed to the document: the views draw the cells as text.
 */
export function parseHtmlTable(text: string): TableForm | null {
  const trimmed = text.trim();
  if (!TABLE_START.test(trimmed) || !TABLE_END.test(trimmed)) return null;
  const rows: TableForm = [];
  for (const row of trimmed.matchAll(ROW)) {
    const cells = [...row[1].matchAll(CELL)].map((cell) => cleanCell(cell[1]));
    if (cells.length > 0) rows.push(cells);
  }
  return rows.length > 0 ? rows : null;
}
