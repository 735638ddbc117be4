// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import type { BookSummary, JobSummary, TocNode } from "../src/api/types";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { BookLibrary } from "../src/views/books/BookLibrary";
import { recordingAdapter } from "./fakeAdapter";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
});

// Every record time of this library is the same second, as happens when changes follow each other quickly.
const SECOND = "2024-05-01T08:30:00Z";

const summary = (id: string, extra: Partial<BookSummary> = {}): BookSummary => ({
  id,
  title: `书${id}`,
  mode: "books",
  status: "completed",
  progress: 100,
  fileCount: 0,
  pageCount: 0,
  donePages: 0,
  createdAt: SECOND,
  updatedAt: SECOND,
  files: [],
  ...extra,
});

const doneJob = (id: string): JobSummary => ({
  id,
  name: `${id}.pdf`,
  kind: "pdf",
  mode: "books",
  state: "done",
  totalPages: 2,
  donePages: 2,
  progress: 1,
  createdAt: SECOND,
  updatedAt: SECOND,
});

const review = (toc: TocNode[], tocSource = "auto", candidates: TocNode[] = toc) => ({
  title: "",
  toc,
  tocSource,
  candidates,
  review: { emptyPages: [], skippedPages: [], scriptJumps: 0, tables: 0, formulas: 0, figures: 0, items: [] },
});

type Handler = (args: Record<string, unknown>) => unknown;

/** A library in memory whose commands change `books` and answer as the back end does. */
function renderLibrary(books: BookSummary[], handlers: Record<string, Handler> = {}, dialogs: Record<string, unknown> = {}) {
  const commands: Record<string, Handler> = {
    list_books: () => structuredClone(books),
    list_jobs: () => [],
    book_cover: () => null,
    review_book: () => review([]),
    ...handlers,
  };
  const fake = recordingAdapter(async (request: BridgeRequest) => {
    if (request.kind !== "invoke") {
      if (request.kind in dialogs) return dialogs[request.kind];
      throw new BridgeError(`no ${request.kind}`);
    }
    const answer = commands[request.cmd];
    if (!answer) throw new BridgeError(`命令未实现：${request.cmd}`);
    return answer(request.args);
  });
  setBridgeAdapter(fake.adapter);
  const toasts: string[] = [];
  const opened: unknown[][] = [];
  render(<BookLibrary onToast={(text) => void toasts.push(text)} onOpen={(...args) => void opened.push(args)} />);
  const invoked = (cmd: string) =>
    fake.requests.flatMap((request) => (request.kind === "invoke" && request.cmd === cmd ? [request.args] : []));
  const asked = (kind: string) => fake.requests.filter((request) => request.kind === kind);
  return { toasts, opened, invoked, asked };
}

const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;

async function choose(title: string) {
  fireEvent.click(await screen.findByRole("button", { name: new RegExp(title) }));
  await screen.findByRole("region", { name: "书的工作台" });
}

describe("the studio follows the stored book", () => {
  test("an unsaved catalogue edit is replaced after another change of the book, even within the same second", async () => {
    const books = [summary("a", { author: "甲" })];
    const lib = renderLibrary(books, {
      rename_book: ({ id, title }) => {
        books[0] = { ...books[0], title: String(title) };
        return books.find((book) => book.id === id);
      },
    });
    await choose("书a");
    await waitFor(() => expect(field("作者").value).toBe("甲"));
    fireEvent.change(field("作者"), { target: { value: "未保存" } });
    const reviews = lib.invoked("review_book").length;

    fireEvent.change(field("书名"), { target: { value: "  新名  " } });
    fireEvent.blur(field("书名"));
    await waitFor(() => expect(lib.toasts).toContain("已改名"));
    await waitFor(() => expect(field("作者").value).toBe("甲"));
    expect(lib.invoked("rename_book")).toEqual([{ id: "a", title: "新名" }]);
    expect(field("书名").value).toBe("新名");
    expect(lib.invoked("review_book").length).toBe(reviews + 1);
  });

  test("a refused rename keeps the typed title; an empty or unchanged one sends nothing", async () => {
    const lib = renderLibrary([summary("a")], {
      rename_book: () => Promise.reject(new BridgeError("书名不能为空且不能超过 240 个字符")),
    });
    await choose("书a");
    for (const typed of ["   ", "书a"]) {
      fireEvent.change(field("书名"), { target: { value: typed } });
      fireEvent.blur(field("书名"));
    }
    expect(lib.invoked("rename_book")).toEqual([]);
    fireEvent.change(field("书名"), { target: { value: "x".repeat(241) } });
    fireEvent.blur(field("书名"));
    await waitFor(() => expect(lib.toasts).toEqual(["书名不能为空且不能超过 240 个字符"]));
    expect(field("书名").value).toBe("x".repeat(241));
  });

  test("a cover answer for the book shown before is dropped", async () => {
    let answerFirst: (url: string) => void = () => {};
    renderLibrary([summary("a"), summary("b")], {
      book_cover: ({ id }) =>
        id === "a" ? new Promise<string>((done) => (answerFirst = done)) : "data:image/png;base64,Qg==",
    });
    await choose("书a");
    await choose("书b");
    await screen.findByRole("img", { name: "书b封面" });
    answerFirst("data:image/png;base64,QQ==");
    await new Promise((done) => setTimeout(done, 20));
    expect(screen.getByRole("img", { name: "书b封面" }).getAttribute("src")).toBe("data:image/png;base64,Qg==");
  });

  test("saving the catalogue without a language leaves the key out", async () => {
    const books = [summary("a", { language: "bo" })];
    const lib = renderLibrary(books, { update_book_catalog: () => books[0] });
    await choose("书a");
    await waitFor(() => expect((screen.getByRole("combobox", { name: "文种" }) as HTMLSelectElement).value).toBe("bo"));
    fireEvent.change(screen.getByRole("combobox", { name: "文种" }), { target: { value: "" } });
    fireEvent.change(field("作者"), { target: { value: "  甲 " } });
    fireEvent.click(screen.getByRole("button", { name: "保存著录" }));
    await waitFor(() => expect(lib.toasts).toEqual(["著录已保存"]));
    expect(lib.invoked("update_book_catalog")).toStrictEqual([
      { args: { id: "a", author: "甲", publisher: "", publishedAt: "" } },
    ]);
  });
});

describe("recognition of the book's files", () => {
  test("the review is read again as pages finish; a draft the user edited stays", async () => {
    const books = [summary("a", { status: "processing", fileCount: 1, pageCount: 2, donePages: 0, progress: 0 })];
    let done = 0;
    const lib = renderLibrary(books, {
      review_book: () => ({
        ...review(done === 0 ? [] : [{ title: "ཀ", level: 1, pageNumber: 1 }]),
        review: { emptyPages: done === 0 ? [1, 2] : [2], skippedPages: [], items: [] },
      }),
    });
    await choose("书a");
    await screen.findByText("空页 2 · 目录 自动");
    fireEvent.change(field("新条目标题"), { target: { value: "手加" } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));

    // One page finishes: the book record keeps its time, only the recognition moved on.
    done = 1;
    books[0] = { ...books[0], donePages: 1, progress: 50 };
    await screen.findByText("空页 1 · 目录 自动", {}, { timeout: 4000 });
    expect(field("第 1 条标题").value).toBe("手加");
    expect(screen.queryByRole("textbox", { name: "第 2 条标题" })).toBeNull();
    expect(lib.invoked("review_book").length).toBe(2);
  });
});

describe("files", () => {
  test("加入文件 searches the jobs that may join; a refused attach says why, an accepted one leaves the list", async () => {
    const books = [summary("a")];
    let refuse = true;
    const lib = renderLibrary(books, {
      list_jobs: () => [doneJob("j1"), doneJob("j2")],
      attach_jobs: ({ jobIds }) => {
        if (refuse) return Promise.reject(new BridgeError("该文件已在其他书中"));
        const id = (jobIds as string[])[0];
        const files = [{ jobId: id, order: 1, fileName: `${id}.pdf`, mode: "books", status: "done", progress: 100, donePages: 2, pageCount: 2, startPage: 1, endPage: 2 }];
        books[0] = { ...books[0], fileCount: 1, files } as BookSummary;
        return books[0];
      },
    });
    await choose("书a");
    const field = () => screen.getByRole("combobox", { name: "加入文件" }) as HTMLInputElement;
    const options = () =>
      screen.queryByRole("listbox") === null
        ? []
        : within(screen.getByRole("listbox")).queryAllByRole("option").map((option) => option.textContent?.split(" · ")[0]);
    await waitFor(() => expect(field()).toBeTruthy());
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.focus(field());
    expect(options()).toEqual(["j1.pdf", "j2.pdf"]);
    fireEvent.change(field(), { target: { value: " J1" } });
    expect(options()).toEqual(["j1.pdf"]);
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(lib.toasts).toEqual(["该文件已在其他书中"]));
    expect(lib.invoked("attach_jobs")).toEqual([{ id: "a", jobIds: ["j1"] }]);

    refuse = false;
    fireEvent.focus(field());
    fireEvent.keyDown(field(), { key: "ArrowDown" });
    const marked = within(screen.getByRole("listbox")).getByRole("option", { selected: true });
    expect(marked.textContent).toMatch(/^j2\.pdf · /);
    fireEvent.mouseDown(marked);
    await waitFor(() => expect(lib.toasts).toContain("已加入"));
    await waitFor(() => expect(screen.getByText("1. j2.pdf")).toBeTruthy());
    expect(field().value).toBe("");
    fireEvent.focus(field());
    expect(options()).toEqual(["j1.pdf"]);
    expect(screen.getByText("第 1–2 页 · 已完成")).toBeTruthy();
  });

  test("with thousands of jobs the picker draws only the options in view", async () => {
    const books = [summary("a")];
    const jobs = Array.from({ length: 3000 }, (_, i) => doneJob(`vol-${String(i + 1).padStart(4, "0")}`));
    renderLibrary(books, { list_jobs: () => jobs });
    await choose("书a");
    const field = await screen.findByRole("combobox", { name: "加入文件" });
    expect((field as HTMLInputElement).placeholder).toBe("搜索已有任务（3000 个可加入）");
    fireEvent.focus(field);
    const list = () => within(screen.getByRole("listbox")).getAllByRole("option");
    expect(list().length).toBeLessThan(100);
    fireEvent.change(field, { target: { value: "vol-299" } });
    expect(list().map((option) => option.textContent?.split(" · ")[0])).toEqual(
      Array.from({ length: 10 }, (_, i) => `vol-299${i}.pdf`),
    );
  });

  test("移出 of a file that entries of the table of contents point into asks first; declined, nothing is sent", async () => {
    const files = [
      { jobId: "j1", order: 1, fileName: "卷一.pdf", mode: "books" as const, status: "done" as const, progress: 100, donePages: 2, pageCount: 2, startPage: 1, endPage: 2 },
      { jobId: "j2", order: 2, fileName: "卷二.pdf", mode: "books" as const, status: "done" as const, progress: 100, donePages: 3, pageCount: 3, startPage: 3, endPage: 5 },
    ];
    const toc = [
      { title: "序", level: 1, pageNumber: 1 },
      { title: "第二卷", level: 1, pageNumber: 3 },
    ];
    const books = [summary("a", { fileCount: 2, files, toc })];
    const lib = renderLibrary(books, { detach_book_job: () => books[0] }, { "dialog.confirm": false });
    await choose("书a");
    const row = screen.getByText("2. 卷二.pdf").closest("li") as HTMLElement;
    fireEvent.click(within(row).getByRole("button", { name: "移出" }));
    await waitFor(() => expect(lib.asked("dialog.confirm")).toHaveLength(1));
    expect(lib.asked("dialog.confirm")[0]).toMatchObject({
      message: "把「卷二.pdf」移出书「书a」？\n目录中指向它的 1 条会一起删去：「第二卷」（第 3 页）。",
    });
    await new Promise((done) => setTimeout(done, 20));
    expect(lib.invoked("detach_book_job")).toEqual([]);
  });

  test("a missing file has no 去校对 and can still be moved out", async () => {
    const missing = { jobId: "gone", order: 1, fileName: "文件不可用", mode: "books" as const, status: "missing" as const, progress: 0, donePages: 0, pageCount: 0 };
    const books = [summary("a", { status: "partial", fileCount: 1, files: [missing] })];
    const lib = renderLibrary(books, {
      detach_book_job: () => {
        books[0] = summary("a", { status: "empty" });
        return books[0];
      },
    });
    await choose("书a");
    const row = screen.getByText("1. 文件不可用").closest("li") as HTMLElement;
    expect(within(row).getByText("缺失")).toBeTruthy();
    expect(within(row).queryByRole("button", { name: "去校对" })).toBeNull();
    fireEvent.click(within(row).getByRole("button", { name: "移出" }));
    await waitFor(() => expect(screen.getByText("这本书还没有文件")).toBeTruthy());
    expect(lib.invoked("detach_book_job")).toEqual([{ id: "a", jobId: "gone" }]);
  });

  test("delete asks first; Cancel keeps the book", async () => {
    const lib = renderLibrary([summary("a", { title: "经<b>" })], {}, { "dialog.confirm": false });
    await choose("经<b>");
    fireEvent.click(screen.getByRole("button", { name: "删除书" }));
    await waitFor(() => expect(lib.asked("dialog.confirm")).toHaveLength(1));
    expect(lib.asked("dialog.confirm")[0]).toMatchObject({ message: "删除书「经<b>」？识别任务会保留。" });
    await new Promise((done) => setTimeout(done, 20));
    expect(lib.invoked("delete_book")).toEqual([]);
    expect(screen.getByRole("region", { name: "书的工作台" })).toBeTruthy();
  });
});

describe("export", () => {
  test("the partial box unlocks the export of an unfinished book and is sent only while ticked", async () => {
    const lib = renderLibrary(
      [summary("a", { status: "processing", fileCount: 2, pageCount: 20, donePages: 12, progress: 60 })],
      { export_book: ({ args }) => ({ path: (args as { path: string }).path, filename: "a.md", bytes: 3 }) },
      { "dialog.save": "/out/a.md" },
    );
    await choose("书a");
    const exportButton = screen.getByRole("button", { name: "导出整书" }) as HTMLButtonElement;
    expect(exportButton.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "含缺页导出已完成部分（12 页）" }));
    expect(exportButton.disabled).toBe(false);
    fireEvent.change(screen.getByRole("combobox", { name: "导出格式" }), { target: { value: "md" } });
    fireEvent.click(exportButton);
    await waitFor(() => expect(lib.toasts).toEqual(["已导出 a.md"]));
    expect(lib.asked("dialog.save")[0]).toMatchObject({
      options: { defaultPath: "书a.md", filters: [{ name: "Markdown", extensions: ["md"] }] },
    });
    expect(lib.invoked("export_book")).toEqual([{ args: { id: "a", format: "md", path: "/out/a.md", partial: true } }]);
  });

  test("a cancelled save dialog exports nothing", async () => {
    const lib = renderLibrary([summary("a", { fileCount: 1 })], {}, { "dialog.save": null });
    await choose("书a");
    fireEvent.click(screen.getByRole("button", { name: "导出整书" }));
    await waitFor(() => expect(lib.asked("dialog.save")).toHaveLength(1));
    await new Promise((done) => setTimeout(done, 20));
    expect(lib.invoked("export_book")).toEqual([]);
  });
});

describe("table of contents", () => {
  test("an emptied page field keeps the entry's page; the draft is saved as edited", async () => {
    const books = [summary("a")];
    let stored: TocNode[] | null = null;
    const lib = renderLibrary(books, {
      review_book: () => (stored ? review(stored, "edited", []) : review([{ title: "ཀ", level: 2, pageNumber: 3 }])),
      save_book_toc: ({ toc }) => {
        stored = toc as TocNode[] | null;
        return books[0];
      },
    });
    await choose("书a");
    const page = await screen.findByRole("spinbutton", { name: "第 1 条页码" });
    expect(screen.queryByRole("button", { name: "恢复自动" })).toBeNull();
    fireEvent.change(page, { target: { value: "" } });
    fireEvent.change(field("第 1 条标题"), { target: { value: " 导言 " } });
    fireEvent.change(field("新条目标题"), { target: { value: "附录" } });
    fireEvent.change(screen.getByRole("spinbutton", { name: "新条目页码" }), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    fireEvent.click(screen.getByRole("button", { name: "保存目录" }));
    await waitFor(() => expect(lib.toasts).toEqual(["目录已保存"]));
    expect(lib.invoked("save_book_toc")).toEqual([
      {
        id: "a",
        toc: [
          { title: " 导言 ", level: 2, pageNumber: 3 },
          { title: "附录", level: 1, pageNumber: 1 },
        ],
      },
    ]);
    // The stored table comes back through a fresh review, now an edited one.
    await screen.findByRole("button", { name: "恢复自动" });
    expect(screen.getByText("空页 0 · 目录 手工")).toBeTruthy();
  });
});
