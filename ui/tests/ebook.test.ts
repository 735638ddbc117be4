import { describe, expect, test } from "vitest";
import type { JobRecord, JobState, PageResult } from "../src/api/types";
import { currentPage, progressPercent } from "../src/api/jobState";
import {
  ebookFormat,
  exportButtonText,
  exportName,
  firstPdf,
  keptPageIndex,
  pagerCount,
  pdfFileStem,
  progressLine,
  retryToast,
  unfinishedPages,
} from "../src/views/ebook/ebookModel";
import { jobRecord } from "./records";

const page = (index: number, state: JobState = "done", text = ""): PageResult => ({ index, state, text, lines: null });
const job = (state: JobState, pages: PageResult[], totalPages = pages.length): JobRecord =>
  jobRecord(pages, { name: "扫描.pdf", state, totalPages });

describe("the PDF and the names made from it", () => {
  test.each([
    [["/in/a.jpg", "/in/b.pdf", "/in/c.pdf"], "/in/b.pdf"],
    [["/in/SCAN.PDF"], "/in/SCAN.PDF"],
    [["/in/a.jpg", "/in/b.png"], null],
    [["/in/pdf", "/in/x.pdf.jpg"], null],
  ])("%j → %j", (paths, pdf) => {
    expect(firstPdf(paths)).toBe(pdf);
  });

  test.each([
    ["C:\\scans\\卷一.pdf", "卷一"],
    ["/in/SCAN.PDF", "SCAN"],
    ["/in/a.pdf.pdf", "a.pdf"],
    ["/in/notes.txt", "notes.txt"],
    ["扫描.pdf", "扫描"],
    ["/in/dir/", "untitled"],
    ["/in/.pdf", "untitled"],
    ["", "untitled"],
  ])("the stem of %j is %j", (path, stem) => {
    expect(pdfFileStem(path)).toBe(stem);
  });

  test.each([
    ["a/b:c", "扫描.pdf", "a-b-c"],
    ["  卷一  ", "扫描.pdf", "卷一"],
    ["", "扫描.pdf", "扫描"],
    ["   ", "C:\\in\\x.PDF", "x"],
    ['1\\2?3%4*5:6|7"8<9>0', "扫描.pdf", "1-2-3-4-5-6-7-8-9-0"],
    ["", "a:b.pdf", "a-b"],
    ["དཔེ་ཆ", "扫描.pdf", "དཔེ་ཆ"],
  ])("title %j of job %j exports as %j", (title, name, exported) => {
    expect(exportName(title, name)).toBe(exported);
  });

  test.each([
    ["epub", "EPUB", "epub"],
    ["pdf-reflow", "重排 PDF", "pdf"],
    ["pdf-layered", "双层 PDF", "pdf"],
  ])("format %s is labelled %s and saved as .%s", (id, label, extension) => {
    expect(ebookFormat(id)).toMatchObject({ id, label, extension });
  });
});

describe("progress", () => {
  test.each([
    ["running", 10, 6, "识别中 · 6/10 页", 60],
    ["queued", 0, 0, "识别中 · 0/? 页", 0],
    ["done", 3, 3, "识别完成 · 3/3 页", 100],
    ["failed", 3, 1, "失败 · 1/3 页", 33],
    ["cancelled", 3, 2, "已取消 · 2/3 页", 67],
  ] as const)("a %s job with %i pages of which %i done: %s, %i per cent", (state, total, done, line, percent) => {
    const record = { state, totalPages: total, donePages: done };
    expect(progressLine(record)).toBe(line);
    expect(Math.round(progressPercent(record))).toBe(percent);
  });

  test("no job fills nothing", () => {
    expect(progressPercent(null)).toBe(0);
  });

  test.each([
    [4, "已重新排队 4 个未完成页"],
    [0, "已重新排队"],
  ])("a retry with %i unfinished pages toasts %j", (count, toast) => {
    expect(retryToast(count)).toBe(toast);
  });

  test("unfinished pages are the pages not done, in page order", () => {
    const record = job("done", [page(1), page(2, "failed"), page(3), page(4, "cancelled"), page(5, "queued")]);
    expect(unfinishedPages(record).map((p) => p.index)).toEqual([2, 4, 5]);
    expect(unfinishedPages(null)).toEqual([]);
  });
});

describe("the preview page", () => {
  const record = job("running", [page(1), page(2), page(3)]);

  test.each([
    [2, 2],
    [7, 1],
  ])("page %i asked: page %i shown", (asked, shown) => {
    expect(currentPage(record, asked)?.index).toBe(shown);
  });

  test("a job without pages shows none, and no job shows none", () => {
    expect(currentPage(job("queued", []), 1)).toBeNull();
    expect(currentPage(null, 1)).toBeNull();
  });

  test.each([
    [[1, 2, 3], 3, 3],
    [[1, 2], 3, 1],
    [[4, 5], 3, 4],
    [[], 3, 1],
  ])("a poll answering pages %j keeps page %i as %i", (indexes, before, after) => {
    expect(keptPageIndex(job("running", indexes.map((i) => page(i))), before)).toBe(after);
  });

  test.each([
    [[1, 2], 10, 10],
    [[1, 2], 0, 2],
  ])("pages %j with a total of %i: the pager counts %i", (indexes, total, count) => {
    expect(pagerCount(job("running", indexes.map((i) => page(i)), total))).toBe(count);
  });

  test.each([
    [false, false, "识别完成后可导出"],
    [true, false, "生成 双层 PDF"],
    [true, true, "正在生成…"],
  ])("export button, done %s, exporting %s: %s", (done, exporting, text) => {
    expect(exportButtonText(done, exporting, ebookFormat("pdf-layered"))).toBe(text);
  });
});
