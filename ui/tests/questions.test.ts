import { describe, expect, test } from "vitest";
import type { BookFileEntry, BookSummary, JobState, TocNode } from "../src/api/types";
import { correctedPagesAtRisk, pageList, pageRetryQuestion, pagesRetried, retryQuestion } from "../src/lib/retryQuestion";
import {
  danglingExportQuestion,
  danglingTocEntries,
  detachQuestion,
  entryList,
  jobDeletionQuestion,
  lastBookPage,
  tocEntriesInFile,
} from "../src/lib/tocLoss";

const pages = (states: JobState[], edited: number[] = []) =>
  states.map((state, i) => ({ index: i + 1, state, text: "", lines: null, edited: edited.includes(i + 1) }));

describe("pages corrected by hand and a retry", () => {
  test.each([
    // page states, corrected pages: pages retried, corrected pages at risk
    [["done", "done", "done"], [2], [1, 2, 3], [2]],
    [["done", "failed", "done", "cancelled"], [1, 2], [2, 4], [2]],
    [["done", "failed"], [1], [2], []],
    [["done", "done"], [], [1, 2], []],
    [[], [], [], []],
  ] as [JobState[], number[], number[], number[]][])("states %j, corrected %j: retried %j, at risk %j", (states, edited, retried, atRisk) => {
    const job = { name: "a.pdf", pages: pages(states, edited) };
    expect(pagesRetried(job)).toEqual(retried);
    expect(correctedPagesAtRisk(job)).toEqual(atRisk);
    expect(retryQuestion(job) === null).toBe(atRisk.length === 0);
  });

  test("the question names the file, how many pages and which, and offers to keep them", () => {
    const question = retryQuestion({ name: "卷一.pdf", pages: pages(["done", "done", "done"], [1, 3]) });
    expect(question).toEqual({
      title: "重试会重新识别手工校对过的页",
      message: "「卷一.pdf」有 2 页是手工校对过的（第 1、3 页）。\n全部重新识别会用新的识别结果替换这些页上改过的文字。",
      choices: [
        { id: "keep", label: "保留 2 页校对，只识别其余页", tone: "primary" },
        { id: "all", label: "全部重新识别（替换 2 页校对）", tone: "danger" },
        { id: "cancel", label: "取消" },
      ],
    });
  });

  test.each([
    [[4], "第 4 页"],
    [[1, 2, 3], "第 1、2、3 页"],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "第 1、2、3、4、5、6、7、8 等 10 页"],
  ])("pages %j read %s", (indexes, text) => {
    expect(pageList(indexes)).toBe(text);
  });

  test("a page retry asks only for a corrected page", () => {
    expect(pageRetryQuestion({ index: 3, edited: false })).toBeNull();
    expect(pageRetryQuestion({ index: 3 })).toBeNull();
    expect(pageRetryQuestion({ index: 3, edited: true })).toBe(
      "第 3 页是手工校对过的。重新识别会用新的识别结果替换这一页上改过的文字。仍要重试本页吗？",
    );
  });
});

const entry = (title: string, pageNumber: number): TocNode => ({ title, level: 1, pageNumber });
const file = (jobId: string, fileName: string, startPage?: number, endPage?: number): BookFileEntry => ({
  jobId,
  order: 1,
  fileName,
  mode: "tibetan",
  status: "done",
  progress: 100,
  donePages: 0,
  pageCount: 0,
  ...(startPage === undefined ? {} : { startPage, endPage }),
});
const book = (title: string, files: BookFileEntry[], toc?: TocNode[]): BookSummary => ({
  id: title,
  title,
  mode: "tibetan",
  status: "completed",
  progress: 100,
  fileCount: files.length,
  pageCount: 0,
  donePages: 0,
  createdAt: "",
  updatedAt: "",
  files,
  ...(toc ? { toc } : {}),
});

describe("what a book's table of contents loses", () => {
  const toc = [entry("序", 1), entry("第一品", 3), entry("  第二品 ", 5), entry("跋", 9)];

  test.each([
    [3, 5, ["第一品", "  第二品 "]],
    [1, 1, ["序"]],
    [6, 8, []],
    [undefined, undefined, []],
  ])("a file on pages %s–%s holds %j", (start, end, titles) => {
    expect(tocEntriesInFile(book("b", [], toc), file("j", "f", start, end)).map((node) => node.title)).toEqual(titles);
    expect(tocEntriesInFile(book("b", []), file("j", "f", start, end))).toEqual([]);
  });

  test("entries are named five at a time, then counted", () => {
    expect(entryList([entry(" 序 ", 1), entry("品", 2)])).toBe("「序」（第 1 页）、「品」（第 2 页）");
    const many = Array.from({ length: 7 }, (_, i) => entry(`品${i + 1}`, i + 1));
    expect(entryList(many)).toBe("「品1」（第 1 页）、「品2」（第 2 页）、「品3」（第 3 页）、「品4」（第 4 页）、「品5」（第 5 页）等 7 条");
  });

  test("taking a file out asks only when entries point into it", () => {
    expect(detachQuestion(book("甘珠尔", [], toc), file("j", "卷二.pdf", 3, 5))).toBe(
      "把「卷二.pdf」移出书「甘珠尔」？\n目录中指向它的 2 条会一起删去：「第一品」（第 3 页）、「第二品」（第 5 页）。",
    );
    expect(detachQuestion(book("甘珠尔", [], toc), file("j", "卷三.pdf", 6, 8))).toBeNull();
  });

  test("deleting a job names every book that holds it", () => {
    const books = [
      book("甘珠尔", [file("a", "卷一", 1, 2), file("j", "卷二", 3, 5)], toc),
      book("丹珠尔", [file("j", "卷二", 1, 3)]),
      book("别的书", [file("x", "卷九", 1, 3)], toc),
    ];
    expect(jobDeletionQuestion("j", "卷二.pdf", books)).toBe(
      "删除「卷二.pdf」及其所有结果？\n它在 2 本书中，会从书中移出：\n" +
        "· 《甘珠尔》：目录会失去 2 条：「第一品」（第 3 页）、「第二品」（第 5 页）\n· 《丹珠尔》：目录不受影响",
    );
    expect(jobDeletionQuestion("nowhere", "孤.pdf", books)).toBe("删除「孤.pdf」及其所有结果？");
  });

  test("an export asks when entries point past the last numbered page", () => {
    const files = [file("a", "卷一", 1, 4), file("b", "卷二", 5, 8), file("gone", "文件不可用")];
    expect(lastBookPage(book("b", files))).toBe(8);
    expect(danglingTocEntries(toc, 8)).toEqual([entry("跋", 9)]);
    expect(danglingTocEntries(undefined, 8)).toEqual([]);
    expect(danglingExportQuestion([], 8)).toBeNull();
    expect(danglingExportQuestion([entry("跋", 9)], 8)).toBe(
      "目录中有 1 条指向书里没有的页（全书共 8 页）：「跋」（第 9 页）。\n导出的文件里不会有这些条目。仍要导出吗？取消后可在「目录」里改页码或删去它们。",
    );
  });
});
