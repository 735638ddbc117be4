import { describe, expect, test } from "vitest";
import { blockGroups, blockKind, cleanCell, pageBlocks, parseHtmlTable } from "../src/bench/blocks";

describe("pageBlocks", () => {
  test("keeps the engine's line elements with string ids and texts, in order", () => {
    const lines = [
      { id: "l1", text: " ཀ ", bbox: { x: 10, y: 20, w: 300, h: 40 }, score: 0.9, tag: "heading", kind: "heading", block: "r1b1" },
      { id: 7, text: "numeric id" },
      "not an object",
      null,
      { id: "l2", text: 5 },
      { id: "l3", text: "ཁ", tag: 3, bbox: { x: 0, w: 10, h: 0 }, block: 4 },
      { id: "l4", text: "", bbox: { y: 3, w: 10, h: 10 } },
    ];
    expect(pageBlocks({ lines })).toEqual([
      { id: "l1", type: "heading", order: 0, text: " ཀ ", bbox: { x: 10, y: 20, w: 300, h: 40 }, group: "r1b1" },
      { id: "l3", type: "text", order: 1, text: "ཁ", bbox: null, group: null },
      { id: "l4", type: "text", order: 2, text: "", bbox: null, group: null },
    ]);
  });

  test.each([
    ["no lines", undefined],
    ["a non-list", { l1: { id: "l1", text: "x" } }],
    ["an empty list", []],
    ["only numeric ids", [{ id: 1, text: "a" }, { id: 2, text: "b" }]],
  ])("%s gives no blocks", (_label, lines) => {
    expect(pageBlocks({ lines })).toEqual([]);
  });

  test.each([
    ["w of 0", { x: 1, y: 1, w: 0, h: 5 }, false],
    ["no x", { y: 1, w: 5, h: 5 }, false],
    ["a negative h", { x: 1, y: 1, w: 5, h: -1 }, false],
    ["a text w", { x: 1, y: 1, w: "5", h: 5 }, false],
    ["no y", { x: 1, w: 5, h: 5 }, true],
    ["a whole box", { x: 0, y: 0, w: 1, h: 1 }, true],
  ])("a bbox with %s is usable: %s", (_label, bbox, usable) => {
    const [block] = pageBlocks({ lines: [{ id: "l1", text: "t", bbox }] });
    expect(block.text).toBe("t");
    expect(block.bbox !== null).toBe(usable);
  });
});

describe("blockKind", () => {
  test.each([
    ["title", "title"],
    ["heading", "title"],
    ["Header", "title"],
    ["h2", "title"],
    ["handwriting", "title"],
    ["table", "table"],
    ["table_caption", "table"],
    ["TableFootnote", "table"],
    ["Figure", "figure"],
    ["image", "figure"],
    ["picture", "figure"],
    ["figure_caption", "text"],
    ["caption", "text"],
    ["margin", "text"],
    ["text", "text"],
    ["", "text"],
  ])("%s is a %s", (tag, kind) => {
    expect(blockKind(tag)).toBe(kind);
  });
});

describe("parseHtmlTable", () => {
  test("reads rows and cells of any case and attributes, header and data cells alike", () => {
    const text = `  <TABLE border="1">
      <TR class="head"><TH scope=col>a</TH><td>b</td></TR>
      <tr></tr>
      <tr><td colspan="2">ཀ<br/>ཁ</td></tr>
    </table> `;
    expect(parseHtmlTable(text)).toEqual([["a", "b"], ["ཀ\nཁ"]]);
  });

  test("rows are not padded and a cell may close with the other tag name", () => {
    expect(parseHtmlTable("<table><tr><td>1</th><td>2</td></tr><tr><td>3</td></tr></table>")).toEqual([["1", "2"], ["3"]]);
  });

  test.each([
    ["a longer tag name", "<tablex><tr><td>a</td></tr></tablex></table>"],
    ["no closing table tag", "<table><tr><td>a</td></tr>"],
    ["text before the table", "x <table><tr><td>a</td></tr></table>"],
    ["no rows with cells", "<table><tr></tr></table>"],
    ["plain text", "ཀ་ཁ་ག"],
    ["a tr-like tag that is not tr", "<table><track><td>a</td></track></table>"],
  ])("%s is not a table", (_label, text) => {
    expect(parseHtmlTable(text)).toBeNull();
  });

  test.each([
    ["&amp;lt;", "&lt;"],
    ["&LT;b&gt;", "<b>"],
    ["a&nbsp;b\u00a0c", "a b c"],
    ["&quot;x&quot; &#39;y&#39;", `"x" 'y'`],
    ["<b>bold</b> <script>alert(1)</script>", "bold alert(1)"],
    ["one<BR>two<br />three", "one\ntwo\nthree"],
    ["  padded  ", "padded"],
  ])("the cell %j reads %j", (inner, text) => {
    expect(cleanCell(inner)).toBe(text);
  });
});

describe("blockGroups", () => {
  const line = (id: string, group: string | null, type = "text", text = `text of ${id}`) =>
    ({ id, type, order: 0, text, bbox: null, group }) as const;
  const table = "<table><tr><td>a</td></tr></table>";

  test.each([
    ["lines of one block form one group", [line("l1", "b1"), line("l2", "b1"), line("l3", "b2")], [["l1", "l2"], ["l3"]]],
    ["the same block after another is a group of its own", [line("l1", "b1"), line("l2", "b2"), line("l3", "b1")], [["l1"], ["l2"], ["l3"]]],
    ["lines naming no block stand alone", [line("l1", null), line("l2", null)], [["l1"], ["l2"]]],
    ["a heading line does not join the paragraph of its block", [line("l1", "b1", "heading"), line("l2", "b1"), line("l3", "b1")], [["l1"], ["l2", "l3"]]],
    ["a table text stands alone", [line("l1", "b1"), line("l2", "b1", "text", table), line("l3", "b1")], [["l1"], ["l2"], ["l3"]]],
    ["no lines, no groups", [], []],
  ])("%s", (_label, blocks, expected) => {
    expect(blockGroups(blocks).map((group) => group.blocks.map((block) => block.id))).toEqual(expected);
  });

  test("a group is keyed by its first line and drawn as its kind", () => {
    const groups = blockGroups([line("l1", "b1", "heading"), line("l2", "b1", "Header"), line("l3", "b2")]);
    expect(groups.map(({ key, kind }) => ({ key, kind }))).toEqual([
      { key: "l1", kind: "title" },
      { key: "l3", kind: "text" },
    ]);
  });
});
