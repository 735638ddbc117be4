import { describe, expect, test } from "vitest";
import type { BookSummary, JobSummary } from "../src/api/types";
import { BOOK_ACTIONS, FILE_ACTIONS, type BookActionContext, type BookActionName } from "../src/views/books/bookActions";
import {
  anyActiveBook,
  attachOptionLabel,
  attachableJobs,
  bookStatusBadge,
  bookStatusLabel,
  catalogArgs,
  catalogForm,
  exportDialogOptions,
  exportable,
  fileRangeText,
  fileStateLabel,
  levelChoices,
  movedOrder,
  newTocEntry,
  offersPartial,
  pageFieldNumber,
  readPreview,
  readReview,
  renameTitle,
  reviewKindLabel,
  reviewSummary,
  sendsPartial,
  shelfCount,
  singlePath,
  tocIndent,
  visibleBooks,
} from "../src/views/books/bookModel";
import {
  EMPTY_LIBRARY,
  NO_BOOK_SHOWN,
  bookRecordKey,
  libraryListsReducer,
  shownBookReducer,
  type ShownBook,
  type ShownBookAction,
} from "../src/views/books/studioState";
import { inTimeZone } from "./timeZone";

const book = (id: string, extra: Partial<BookSummary> = {}): BookSummary => ({
  id,
  title: id,
  mode: "books",
  status: "completed",
  progress: 100,
  fileCount: 1,
  pageCount: 4,
  donePages: 4,
  createdAt: "2024-05-01T08:30:00Z",
  updatedAt: "2024-05-01T08:30:00Z",
  files: [],
  ...extra,
});

const file = (jobId: string) => ({
  jobId,
  order: 1,
  fileName: `${jobId}.pdf`,
  mode: "books" as const,
  status: "done" as const,
  progress: 100,
  donePages: 1,
  pageCount: 1,
});

const job = (id: string, mode: JobSummary["mode"], state: JobSummary["state"] = "done"): JobSummary => ({
  id,
  name: `${id}.pdf`,
  kind: "pdf",
  mode,
  state,
  totalPages: 1,
  donePages: 1,
  progress: 1,
  createdAt: "",
  updatedAt: "",
});

describe("label tables", () => {
  test.each([
    ["empty", "空书", "badge"],
    ["queued", "排队中", "badge"],
    ["processing", "识别中", "badge"],
    ["completed", "已完成", "badge done"],
    ["failed", "失败", "badge failed"],
    ["cancelled", "已取消", "badge"],
    ["partial", "缺文件", "badge"],
    ["rebinding", "rebinding", "badge"],
    ["toString", "toString", "badge"],
  ])("book status %s reads %s", (status, word, badge) => {
    expect(bookStatusLabel(status)).toBe(word);
    expect(bookStatusBadge(status)).toBe(badge);
  });

  test.each([
    ["missing", "缺失"],
    ["done", "已完成"],
    ["running", "识别中"],
    ["queued", "排队中"],
  ])("file state %s reads %s", (status, word) => {
    expect(fileStateLabel(status)).toBe(word);
  });

  test.each([
    ["empty", "空页"],
    ["warning", "识别存疑"],
    ["skipped", "缺页"],
    ["jump", "文种跳变"],
    ["table", "表格"],
    ["formula", "公式"],
    ["figure", "插图"],
    ["footnote", "footnote"],
    ["constructor", "constructor"],
  ])("review kind %s reads %s", (kind, word) => {
    expect(reviewKindLabel(kind)).toBe(word);
  });
});

describe("the shelf", () => {
  const books = [
    book("a", { title: "AB" }),
    book("b", { title: "xaby" }),
    book("c", { title: "cd" }),
    book("d", { title: "ab archived", archivedAt: "2024-06-01T00:00:00Z" }),
  ];

  test.each([
    ["ab", false, ["a", "b"]],
    ["  AB ", false, ["a", "b"]],
    ["   ", false, ["a", "b", "c"]],
    ["", true, ["d"]],
    ["ab", true, ["d"]],
    ["cd", true, []],
  ])("query %j on the %s side", (query, archived, ids) => {
    expect(visibleBooks(books, query, archived).map((entry) => entry.id)).toEqual(ids);
  });

  test("the count ignores the search and the archive", () => {
    expect(shelfCount(books)).toBe(3);
  });

  test.each([
    [["completed", "failed", "cancelled", "partial", "empty"], false],
    [["completed", "queued"], true],
    [["processing"], true],
    [[], false],
  ])("statuses %j keep the list polled: %s", (statuses, active) => {
    expect(anyActiveBook(statuses.map((status) => ({ status })))).toBe(active);
  });
});

describe("attachable jobs", () => {
  const shown = book("shown", { mode: "books", files: [file("in-shown")] });
  const archived = book("old", { mode: "books", archivedAt: "2024-06-01T00:00:00Z", files: [file("in-archived")] });
  const jobs = [
    job("in-shown", "books"),
    job("in-archived", "books"),
    job("other-mode", "tibetan"),
    job("queued", "books", "queued"),
    job("failed", "books", "failed"),
    job("done", "books"),
  ];

  test("jobs of the book's entry that no book holds, archived books included, whatever their state", () => {
    expect(attachableJobs(shown, [shown, archived], jobs).map((entry) => entry.id)).toEqual(["queued", "failed", "done"]);
  });

  test("nothing without a book", () => {
    expect(attachableJobs(null, [shown], jobs)).toEqual([]);
  });
});

describe("the 加入文件 list", () => {
  test("tells jobs of the same name apart by their pages and local creation time", () => {
    inTimeZone("Asia/Shanghai", () => {
      const first = { name: "卷一.pdf", totalPages: 12, createdAt: "2024-05-01T08:30:00Z" };
      const again = { name: "卷一.pdf", totalPages: 12, createdAt: "2024-05-01T08:31:07Z" };
      expect(attachOptionLabel(first)).toBe("卷一.pdf · 12 页 · 2024-05-01 16:30:00");
      expect(attachOptionLabel(again)).toBe("卷一.pdf · 12 页 · 2024-05-01 16:31:07");
    });
  });
});

describe("moving a file", () => {
  const files = ["a", "b", "c"].map(file);
  test.each([
    [1, -1, ["b", "a", "c"]],
    [1, 1, ["a", "c", "b"]],
    [0, 1, ["b", "a", "c"]],
    [2, -1, ["a", "c", "b"]],
    [0, -1, null],
    [2, 1, null],
  ] as const)("file %i moved by %i", (index, step, order) => {
    expect(movedOrder(files, index, step)).toEqual(order);
  });

  test.each([
    [{ startPage: 3, endPage: 5 }, "第 3–5 页 · "],
    [{ startPage: 1, endPage: 1 }, "第 1–1 页 · "],
    [{ startPage: 3 }, ""],
    [{}, ""],
  ])("page range %j", (range, text) => {
    expect(fileRangeText(range)).toBe(text);
  });
});

describe("catalogue and title", () => {
  test("the form takes the stored values, absent ones empty", () => {
    expect(catalogForm(book("a", { author: "བསོད་ནམས་", language: "bo" }))).toEqual({
      author: "བསོད་ནམས་",
      publisher: "",
      publishedAt: "",
      language: "bo",
    });
    expect(catalogForm(null)).toEqual({ author: "", publisher: "", publishedAt: "", language: "" });
  });

  test.each([
    [{ author: "  甲 ", publisher: "", publishedAt: " 2024 ", language: "zh" }, { author: "甲", publisher: "", publishedAt: "2024", language: "zh" }],
    [{ author: "", publisher: "  ", publishedAt: "", language: "" }, { author: "", publisher: "", publishedAt: "" }],
  ])("saving %j sends %j", (form, args) => {
    expect(catalogArgs(form)).toStrictEqual(args);
  });

  test.each([
    ["新书名", "旧书名", "新书名"],
    ["  新书名  ", "旧书名", "新书名"],
    ["旧书名 ", "旧书名", null],
    ["   ", "旧书名", null],
    ["", "旧书名", null],
  ])("the field %j on a book titled %j renames to %j", (typed, current, sent) => {
    expect(renameTitle(typed, current)).toBe(sent);
  });

  test.each([
    [null, null],
    ["/covers/a.png", "/covers/a.png"],
    [["/covers/a.png"], null],
    ["", null],
  ])("the cover dialog answer %j gives %j", (answer, path) => {
    expect(singlePath(answer)).toBe(path);
  });
});

describe("export", () => {
  test.each([
    ["epub", "电子书（.epub）", "epub"],
    ["pdf-layered", "双层 PDF", "pdf"],
    ["pdf-reflow", "重排 PDF", "pdf"],
    ["docx", "Word", "docx"],
    ["md", "Markdown", "md"],
    ["json", "JSON", "json"],
  ])("%s is saved as %s with .%s; the title stays as it is", (format, label, extension) => {
    expect(exportDialogOptions("经/卷:一?", format)).toEqual({
      defaultPath: `经/卷:一?.${extension}`,
      filters: [{ name: label, extensions: [extension] }],
    });
  });

  const processing = { status: "processing", fileCount: 2, donePages: 12 };
  test.each([
    ["a completed book", { status: "completed", fileCount: 2, donePages: 4 }, false, true],
    ["a processing book", processing, false, false],
    ["a processing book with the box ticked", processing, true, true],
    ["a book with no finished page, box ticked", { status: "processing", fileCount: 2, donePages: 0 }, true, false],
    ["an archived completed book", { status: "completed", fileCount: 2, donePages: 4, archivedAt: "2024-06-01T00:00:00Z" }, true, false],
    ["a book without files", { status: "empty", fileCount: 0, donePages: 0 }, true, false],
  ])("%s: exportable %s/%s", (_label, gate, partial, allowed) => {
    expect(exportable(gate, partial)).toBe(allowed);
  });

  test("no book, no export", () => {
    expect(exportable(null, true)).toBe(false);
  });

  test.each([
    [{ status: "completed" }, true, false],
    [{ status: "processing" }, true, true],
    [{ status: "processing" }, false, false],
  ])("%j with the box %s sends partial %s", (state, ticked, sent) => {
    expect(sendsPartial(state, ticked)).toBe(sent);
  });

  test.each([
    [{ status: "completed", fileCount: 2 }, false],
    [{ status: "processing", fileCount: 2 }, true],
    [{ status: "empty", fileCount: 0 }, false],
  ])("the partial box for %j: %s", (state, shown) => {
    expect(offersPartial(state)).toBe(shown);
  });
});

describe("answers of preview and review", () => {
  test("a preview is read with its pages", () => {
    const preview = readPreview({
      title: "书",
      sampled: 1,
      completedPages: 10,
      totalPages: 12,
      pages: [{ pageNumber: 5, pageIndex: 2, fileName: "b.pdf", jobId: "job_b", text: "ཀ" }],
    });
    expect(preview).toEqual({
      sampled: 1,
      completedPages: 10,
      totalPages: 12,
      pages: [{ pageNumber: 5, pageIndex: 2, fileName: "b.pdf", jobId: "job_b", text: "ཀ" }],
    });
  });

  test.each([null, "text", [], { pages: "none" }])("an odd preview answer %j reads as empty", (answer) => {
    expect(readPreview(answer)).toEqual({ sampled: 0, completedPages: 0, totalPages: 0, pages: [] });
  });

  test("a review keeps the tables, counts the blank and the warned pages and lists the items", () => {
    const review = readReview({
      title: "书",
      toc: [{ title: "导言", level: 1, pageNumber: 1 }],
      tocSource: "edited",
      candidates: [{ title: "ཀ", level: 0, pageNumber: 2 }],
      review: {
        emptyPages: [4, 7],
        warnedPages: [3],
        skippedPages: [],
        items: [
          { kind: "warning", pageNumber: 3, pageIndex: 1, fileName: "b.pdf", jobId: "job_b", warnings: ["多数文字行的识别可信度很低", 5] },
          { kind: "empty", pageNumber: 4, pageIndex: 2, fileName: "b.pdf", jobId: "job_b" },
        ],
      },
    });
    expect(review).toEqual({
      tocSource: "edited",
      toc: [{ title: "导言", level: 1, pageNumber: 1 }],
      candidates: [{ title: "ཀ", level: 0, pageNumber: 2 }],
      emptyPageCount: 2,
      warnedPageCount: 1,
      items: [
        { kind: "warning", pageNumber: 3, pageIndex: 1, fileName: "b.pdf", jobId: "job_b", warnings: ["多数文字行的识别可信度很低"] },
        { kind: "empty", pageNumber: 4, pageIndex: 2, fileName: "b.pdf", jobId: "job_b", warnings: [] },
      ],
    });
    expect(reviewSummary(review)).toBe("空页 2 · 存疑 1 · 目录 手工");
    expect(reviewSummary({ ...review, tocSource: "auto" })).toBe("空页 2 · 存疑 1 · 目录 自动");
    expect(reviewSummary({ ...review, warnedPageCount: 0 })).toBe("空页 2 · 目录 手工");
  });
});

describe("table of contents", () => {
  test.each([
    ["12", 12],
    ["1", 1],
    ["", null],
    ["  ", null],
    ["0", null],
    ["-3", null],
    ["2.7", 2],
    ["e", null],
  ])("the page field %j gives %j", (field, page) => {
    expect(pageFieldNumber(field)).toBe(page);
  });

  test.each([
    ["  附录 ", "7", 2, { title: "附录", level: 2, pageNumber: 7 }],
    ["附录", "", 1, { title: "附录", level: 1, pageNumber: 1 }],
    ["附录", "0", 3, { title: "附录", level: 3, pageNumber: 1 }],
    ["   ", "3", 1, null],
  ])("adding %j at page field %j, level %i", (title, page, level, entry) => {
    expect(newTocEntry(title, page, level)).toEqual(entry);
  });

  test.each([
    [1, 0],
    [2, 16],
    [6, 80],
    [0, 0],
  ])("level %i is indented %i pixels", (level, indent) => {
    expect(tocIndent(level)).toBe(indent);
  });

  test.each([
    [3, [1, 2, 3, 4, 5, 6]],
    [0, [0, 1, 2, 3, 4, 5, 6]],
    [9, [1, 2, 3, 4, 5, 6, 9]],
  ])("the level select of an entry at level %i offers %j", (level, choices) => {
    expect(levelChoices(level)).toEqual(choices);
  });
});

describe("the studio's actions", () => {
  const ctx = (extra: Partial<BookActionContext> = {}, bookExtra: Partial<BookSummary> = {}): BookActionContext => ({
    book: book("a", { fileCount: 2, ...bookExtra }),
    busy: false,
    titleField: "a",
    catalog: { author: "", publisher: "", publishedAt: "", language: "" },
    cover: "data:image/png;base64,QQ==",
    exportFormat: "epub",
    partial: false,
    review: null,
    tocDraft: [],
    ...extra,
  });
  const edited = { tocSource: "edited", toc: [], candidates: [], emptyPageCount: 0, warnedPageCount: 0, items: [] };

  // name, context, shown, enabled
  test.each<[BookActionName, string, BookActionContext, boolean, boolean]>([
    ["uploadCover", "idle", ctx(), true, true],
    ["uploadCover", "busy", ctx({ busy: true }), true, false],
    ["clearCover", "with a cover", ctx(), true, true],
    ["clearCover", "without a cover", ctx({ cover: null }), true, false],
    ["clearCover", "busy", ctx({ busy: true }), true, false],
    ["saveCatalog", "busy", ctx({ busy: true }), true, false],
    ["preview", "with files", ctx(), true, true],
    ["preview", "without files", ctx({}, { fileCount: 0 }), true, false],
    ["preview", "busy", ctx({ busy: true }), true, false],
    ["exportBook", "a completed book", ctx(), true, true],
    ["exportBook", "busy", ctx({ busy: true }), true, false],
    ["exportBook", "processing", ctx({}, { status: "processing", donePages: 3 }), true, false],
    ["exportBook", "processing, partial ticked", ctx({ partial: true }, { status: "processing", donePages: 3 }), true, true],
    ["exportBook", "archived", ctx({}, { archivedAt: "2024-06-01T00:00:00Z" }), true, false],
    ["saveToc", "with a draft", ctx(), true, true],
    ["saveToc", "without a review", ctx({ tocDraft: null }), false, true],
    ["saveToc", "busy", ctx({ busy: true }), true, false],
    ["restoreToc", "an automatic table", ctx({ review: { ...edited, tocSource: "auto" } }), false, true],
    ["restoreToc", "an edited table", ctx({ review: edited }), true, true],
    ["restoreToc", "an edited table, busy", ctx({ review: edited, busy: true }), true, false],
    ["archive", "busy", ctx({ busy: true }), true, true],
    ["deleteBook", "busy", ctx({ busy: true }), true, true],
  ])("%s, %s: shown %s, enabled %s", (name, _label, context, shown, enabled) => {
    expect(BOOK_ACTIONS[name].shown(context)).toBe(shown);
    expect(BOOK_ACTIONS[name].enabled(context)).toBe(enabled);
  });

  test.each([
    [{}, "归档"],
    [{ archivedAt: "2024-06-01T00:00:00Z" }, "取消归档"],
  ])("the archive button of %j reads %s", (extra, label) => {
    expect(BOOK_ACTIONS.archive.label(ctx({}, extra))).toBe(label);
  });

  const missing = { ...file("gone"), status: "missing" as const, fileName: "文件不可用" };
  const threeFiles = book("a", { files: [file("x"), missing, file("z")] });
  // row, then the buttons it shows with whether each is enabled
  test.each([
    [0, [["上移", false], ["下移", true], ["去校对", true], ["移出", true]]],
    [1, [["上移", true], ["下移", true], ["移出", true]]],
    [2, [["上移", true], ["下移", false], ["去校对", true], ["移出", true]]],
  ])("file row %i", (index, buttons) => {
    const row = { book: threeFiles, index };
    const drawn = FILE_ACTIONS.filter((action) => action.shown(row)).map((action) => [action.label(row), action.enabled(row)]);
    expect(drawn).toEqual(buttons);
  });
});

describe("the shown book", () => {
  const run = (actions: ShownBookAction[], from: ShownBook = NO_BOOK_SHOWN) => actions.reduce(shownBookReducer, from);
  const review = (...titles: string[]) => ({
    tocSource: "auto",
    toc: titles.map((title, index) => ({ title, level: 1, pageNumber: index + 1 })),
    candidates: [],
    emptyPageCount: 0,
    warnedPageCount: 0,
    items: [],
  });
  const first = book("book_a", { title: "甲" });
  const renamed = book("book_a", { title: "乙", updatedAt: "2024-05-01T08:31:00Z" });
  const keyA = bookRecordKey(first, 0);
  const keyB = bookRecordKey(renamed, 0);
  // Book a shown with its cover, its review in the draft, a preview, and the draft then edited by the user.
  const worked = run([
    { type: "bookShown", book: first, key: keyA },
    { type: "coverAnswered", cover: "data:image/png;base64,AA" },
    { type: "reviewAnswered", key: keyA, review: review("导言") },
    { type: "previewAnswered", key: keyA, preview: { sampled: 1, completedPages: 1, totalPages: 1, pages: [] } },
    { type: "entryEdited", index: 0, change: { title: "序" } },
  ]);

  test("a review of the same record keeps the edited draft; one of a newer record replaces it", () => {
    expect(worked.tocDraft?.[0].title).toBe("序");
    const again = run([{ type: "reviewAnswered", key: keyA, review: review("导言", "正文") }], worked);
    expect(again.tocDraft?.map((entry) => entry.title)).toEqual(["序"]);
    expect(again.review?.toc).toHaveLength(2);
    const newer = run([{ type: "bookShown", book: renamed, key: keyB }, { type: "reviewAnswered", key: keyB, review: review("导言", "正文") }], worked);
    expect(newer.tocDraft?.map((entry) => entry.title)).toEqual(["导言", "正文"]);
    expect(newer.draftVersion).toBeGreaterThan(worked.draftVersion);
  });

  test.each<[string, BookSummary | null, Partial<ShownBook>]>([
    ["a newer record of the same book", renamed, { titleField: "乙", cover: "data:image/png;base64,AA", preview: null }],
    ["another book", book("book_b", { title: "丙" }), { titleField: "丙", cover: null, review: null, tocDraft: null, preview: null }],
    ["no book", null, { titleField: "", cover: null, review: null, tocDraft: null, preview: null, recordKey: null }],
  ])("%s refills the forms and drops what belongs to the record before", (_label, next, expected) => {
    const after = run([{ type: "bookShown", book: next, key: bookRecordKey(next, 0) }], worked);
    expect(after).toMatchObject(expected);
    if (next?.id !== "book_a") expect(after.draftVersion).toBeGreaterThan(worked.draftVersion);
  });

  test("a preview asked for an older record, and a review that could not be read, leave nothing behind", () => {
    const moved = run([{ type: "bookShown", book: renamed, key: keyB }], worked);
    expect(run([{ type: "previewAnswered", key: keyA, preview: { sampled: 2, completedPages: 0, totalPages: 0, pages: [] } }], moved).preview).toBeNull();
    const failed = run([{ type: "reviewAnswered", key: keyB, review: null }], moved);
    expect(failed).toMatchObject({ review: null, tocDraft: null, draftEdited: false });
  });

  test("two saved changes within one second give the record different keys", () => {
    expect(bookRecordKey(first, 1)).not.toBe(bookRecordKey(first, 2));
    expect(bookRecordKey(null, 1)).toBeNull();
  });
});

describe("the library lists", () => {
  test("odd answers read as empty lists; only a read after a saved change counts; a failure keeps the lists", () => {
    const read = libraryListsReducer(EMPTY_LIBRARY, { type: "listsRead", books: [book("book_a")], jobs: null, afterChange: true });
    expect(read).toMatchObject({ jobs: [], loadError: null, savedChanges: 1 });
    const polled = libraryListsReducer(read, { type: "listsRead", books: "?", jobs: [], afterChange: false });
    expect(polled).toMatchObject({ books: [], savedChanges: 1 });
    const failed = libraryListsReducer(read, { type: "readFailed", error: "无法连接" });
    expect(failed).toMatchObject({ books: read.books, loadError: "无法连接" });
  });
});
