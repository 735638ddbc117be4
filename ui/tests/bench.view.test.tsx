// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, test } from "vitest";
import type { JobRecord, PageResult } from "../src/api/types";
import { ProofBench } from "../src/bench/ProofBench";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { recordingAdapter } from "./fakeAdapter";
import { jobRecord } from "./records";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
});

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

const page = (index: number, extra: Partial<PageResult> = {}): PageResult => ({
  index,
  state: "done",
  text: `page ${index}`,
  lines: [],
  dimensions: { width: 1000, height: 1400 },
  ...extra,
});

const record = (pages: PageResult[], extra: Partial<JobRecord> = {}): JobRecord =>
  jobRecord(pages, { name: "dpe.pdf", mode: "tibetan", donePages: pages.length, ...extra });

type Handler = (request: BridgeRequest) => unknown;

/** The bench inside a stand-in of its entry, against a host answering from `handle`. */
function renderBench(job: JobRecord, handle: Handler) {
  const fake = recordingAdapter(handle);
  setBridgeAdapter(fake.adapter);
  const toasts: string[] = [];
  const dirty: boolean[] = [];
  function Entry() {
    const [shown, setShown] = useState(job);
    const [index, setIndex] = useState(job.pages[0].index);
    return (
      <ProofBench
        job={shown}
        pageIndex={index}
        onPageIndex={setIndex}
        onSaved={setShown}
        onToast={(text) => toasts.push(text)}
        retryingPage={null}
        onDirtyChange={(value) => dirty.push(value)}
      />
    );
  }
  render(<Entry />);
  const invokes = (cmd: string) =>
    fake.requests.flatMap((request) => (request.kind === "invoke" && request.cmd === cmd ? [request.args] : []));
  const confirms = () => fake.requests.filter((request) => request.kind === "dialog.confirm").length;
  return { toasts, dirty, invokes, confirms };
}

/** A host whose page text saves answer the job with the saved text, after `delay` ms. */
function savingHost(job: JobRecord, { delay = 0, confirm = true } = {}): Handler {
  return async (request) => {
    if (request.kind === "dialog.confirm") return confirm;
    if (request.kind !== "invoke") return null;
    if (request.cmd === "page_image") throw new BridgeError("页面图片不存在");
    if (request.cmd === "save_page_text") {
      const { page: index, text } = request.args as { page: number; text: string };
      await sleep(delay);
      return { ...job, pages: job.pages.map((p) => (p.index === index ? { ...p, text } : p)) };
    }
    throw new BridgeError(`命令未实现：${request.cmd}`);
  };
}

const heading = () => screen.getByRole("heading", { level: 2 }).textContent;
const note = () => document.querySelector(".bench-result-head .muted")?.textContent;

describe("whole-page text", () => {
  test("is saved once, 800 ms after the last keystroke, and the head follows", async () => {
    const job = record([page(1), page(2)]);
    const bench = renderBench(job, savingHost(job));
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ" } });
    expect(note()).toBe("未保存");
    await sleep(500);
    fireEvent.change(area, { target: { value: "ཀཁ" } });
    await sleep(600);
    expect(bench.invokes("save_page_text")).toEqual([]);
    await waitFor(() => expect(bench.invokes("save_page_text")).toEqual([{ id: "job_1", page: 1, text: "ཀཁ" }]));
    await waitFor(() => expect(note()).toBe("本页文本"));
    expect(bench.dirty.at(-1)).toBe(false);
  });

  test("leaving the field saves at once, and only once", async () => {
    const job = record([page(1)]);
    const bench = renderBench(job, savingHost(job));
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ" } });
    fireEvent.blur(area);
    await waitFor(() => expect(bench.invokes("save_page_text")).toHaveLength(1));
    await sleep(1000);
    expect(bench.invokes("save_page_text")).toHaveLength(1);
  });

  test("a second text typed while the first save is in flight survives both answers", async () => {
    const job = record([page(1)]);
    const bench = renderBench(job, savingHost(job, { delay: 400 }));
    const area = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "first" } });
    await sleep(850);
    expect(bench.invokes("save_page_text")).toHaveLength(1);
    fireEvent.change(area, { target: { value: "first and second" } });
    await waitFor(() => expect(bench.invokes("save_page_text")).toHaveLength(2), { timeout: 2000 });
    await waitFor(() => expect(note()).toBe("本页文本"), { timeout: 2000 });
    expect(area.value).toBe("first and second");
  });

  test("a refused save keeps the draft unsaved and says why", async () => {
    // The job was done when drawn; the back end saw it running again when the save arrived.
    const job = record([page(1)]);
    const bench = renderBench(job, async (request) => {
      if (request.kind === "invoke" && request.cmd === "save_page_text") throw new BridgeError("任务正在运行，无法编辑");
      throw new BridgeError("no");
    });
    const area = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ" } });
    fireEvent.blur(area);
    await waitFor(() => expect(bench.toasts).toEqual(["保存失败：任务正在运行，无法编辑"]));
    expect(note()).toBe("未保存");
    expect(area.value).toBe("ཀ");
  });

  test("leaving the field and clicking another page at once moves without asking once the text is saved", async () => {
    const job = record([page(1), page(2)]);
    const bench = renderBench(job, savingHost(job, { delay: 150 }));
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ་ཁ" } });
    // The pointer pressed on the thumbnail takes the focus first, then the click arrives.
    fireEvent.blur(area);
    fireEvent.click(screen.getByRole("button", { name: "第 2 页" }));
    await waitFor(() => expect(heading()).toBe("第 2 页"));
    expect(bench.confirms()).toBe(0);
    expect(bench.invokes("save_page_text")).toEqual([{ id: "job_1", page: 1, text: "ཀ་ཁ" }]);
    expect(bench.dirty.at(-1)).toBe(false);
  });

  test("a save that fails as the page is left still asks before the text is dropped", async () => {
    const job = record([page(1), page(2)]);
    const bench = renderBench(job, async (request) => {
      if (request.kind === "dialog.confirm") return false;
      if (request.kind === "invoke" && request.cmd === "save_page_text") {
        await sleep(100);
        throw new BridgeError("存储错误：磁盘已满");
      }
      throw new BridgeError("no");
    });
    const area = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ་ཁ" } });
    fireEvent.blur(area);
    fireEvent.click(screen.getByRole("button", { name: "第 2 页" }));
    await waitFor(() => expect(bench.confirms()).toBe(1));
    expect(heading()).toBe("第 1 页");
    expect(area.value).toBe("ཀ་ཁ");
  });
});

describe("a job being recognised", () => {
  const lines = [
    { id: "l1", text: "ཀ་ཁ", tag: "text", block: "r1b1", bbox: { x: 10, y: 10, w: 200, h: 40 } },
    { id: "l2", text: "ག་ང", tag: "text", block: "r1b1", bbox: { x: 10, y: 60, w: 200, h: 40 } },
  ];

  test.each([
    ["running", "running"],
    ["queued", "queued"],
  ] as const)("%s: its finished pages are shown read-only with the reason, and nothing is sent", async (_label, state) => {
    const job = record([page(1), page(2, { lines }), page(3, { state: "queued", text: "" })], { state });
    const bench = renderBench(job, savingHost(job));
    expect(screen.getByRole("note").textContent).toBe("任务正在识别，页面暂时只读；识别结束后可修改。");
    expect(note()).toBe("识别结束后可修改");
    const area = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "第 1 页识别文本" });
    expect(area.readOnly).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "第 2 页" }));
    await waitFor(() => expect(heading()).toBe("第 2 页"));
    expect(note()).toBe("2 块 · 识别结束后可修改");
    fireEvent.click(document.querySelector('[data-block="l1"]')!);
    expect(screen.queryByRole("textbox", { name: /块$/ })).toBeNull();
    expect(document.querySelector('[data-block="l1"]')?.getAttribute("title")).toBe("识别结束后可修改");
    expect(bench.dirty.every((value) => value === false)).toBe(true);
    expect(bench.invokes("save_page_text")).toEqual([]);
    expect(bench.invokes("save_block")).toEqual([]);
  });

  test("once it ends the pages can be edited again and the note goes", () => {
    const job = record([page(1, { lines })], { state: "running" });
    const { rerender } = render(
      <ProofBench job={job} pageIndex={1} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null} onDirtyChange={() => {}} />,
    );
    expect(screen.getByRole("note")).toBeTruthy();
    rerender(
      <ProofBench job={{ ...job, state: "done" }} pageIndex={1} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}}
        retryingPage={null} onDirtyChange={() => {}} />,
    );
    expect(screen.queryByRole("note")).toBeNull();
    fireEvent.click(document.querySelector('[data-block="l1"]')!);
    expect(screen.getByRole("textbox", { name: "第 1 页第 1 块" })).toBeTruthy();
  });
});

describe("moving between pages", () => {
  test.each([
    ["declined: page, text and its pending save stay", false, "第 1 页", "edited", 1],
    ["confirmed: the text and its pending save are dropped, the other page shows", true, "第 2 页", "page 2", 0],
  ])("with unsaved text, a thumbnail asks first; %s", async (_label, answer, shown, text, saves) => {
    const job = record([page(1), page(2)]);
    const bench = renderBench(job, savingHost(job, { confirm: answer }));
    fireEvent.change(screen.getByRole("textbox", { name: "第 1 页识别文本" }), { target: { value: "edited" } });
    fireEvent.click(screen.getByRole("button", { name: "第 2 页" }));
    await waitFor(() => expect(bench.confirms()).toBe(1));
    await waitFor(() => expect(heading()).toBe(shown));
    expect(screen.getByRole<HTMLTextAreaElement>("textbox", { name: /识别文本/ }).value).toBe(text);
    await sleep(900);
    expect(bench.invokes("save_page_text")).toHaveLength(saves);
  });

  test("arrow keys move outside text fields only, and not past the last page", async () => {
    const job = record([page(1), page(2)]);
    const bench = renderBench(job, savingHost(job));
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.keyDown(area, { key: "ArrowRight" });
    expect(heading()).toBe("第 1 页");
    fireEvent.keyDown(document.body, { key: "ArrowRight" });
    await waitFor(() => expect(heading()).toBe("第 2 页"));
    const event = new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true, cancelable: true });
    act(() => void document.body.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await sleep(50);
    expect(heading()).toBe("第 2 页");
    expect(bench.confirms()).toBe(0);
  });

  test("the pager's buttons move as the arrow keys do, and neither goes past an end", async () => {
    const job = record([page(1), page(2)]);
    renderBench(job, savingHost(job));
    const pager = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });
    expect(pager("上一页").disabled).toBe(true);
    fireEvent.click(pager("下一页"));
    await waitFor(() => expect(heading()).toBe("第 2 页"));
    expect(pager("下一页").disabled).toBe(true);
    fireEvent.click(pager("上一页"));
    await waitFor(() => expect(heading()).toBe("第 1 页"));
  });

  test.each([
    ["7", "第 1 页"],
    ["3", "第 3 页"],
    [" +4th", "第 4 页"],
    ["x", "第 1 页"],
  ])("typing %j and Enter in the page field of a 5-page job shows %s", async (typed, shown) => {
    const job = record([1, 2, 3, 4, 5].map((i) => page(i)));
    renderBench(job, savingHost(job));
    const field = screen.getByLabelText("页码");
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: "Enter" });
    await sleep(50);
    expect(heading()).toBe(shown);
  });
});

describe("bench states", () => {
  test("a done job with failed pages offers their retries; a running one offers cancel and no page buttons", () => {
    const failed = record([page(1), page(2), page(3, { state: "failed", error: "引擎错误" }), page(4), page(5, { state: "failed" })]);
    const { unmount } = render(
      <ProofBench job={failed} pageIndex={3} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null}
        onDirtyChange={() => {}} onRetryAll={() => {}} onRetryPage={() => {}} onCancel={() => {}} />,
    );
    expect(screen.getByRole("button", { name: "重试未成功页（2）" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "重试本页" })).toBeTruthy();
    expect(screen.getByText("引擎错误", { selector: ".fail-text" })).toBeTruthy();
    expect([...document.querySelectorAll(".bench-failed-pages button")].map((b) => b.textContent)).toEqual(["第 3 页", "第 5 页"]);
    expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
    unmount();

    const running = record([page(1), page(2, { state: "failed" }), page(3, { state: "running", text: "" })], { state: "running", donePages: 1 });
    render(
      <ProofBench job={running} pageIndex={3} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null}
        onDirtyChange={() => {}} onRetryAll={() => {}} onRetryPage={() => {}} onCancel={() => {}} />,
    );
    expect(screen.getByRole("button", { name: "取消" })).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("33");
    expect(document.querySelector(".bench-failed-pages")).toBeNull();
    expect(screen.getByText("本页识别中…")).toBeTruthy();
  });

  test("a page the engine read suspiciously says so above its text; other pages say nothing", () => {
    const warning = "识别出的文字远少于页面上的文字行所容纳的，可能有整行漏读或被并成一行，请对照原图核对";
    const job = record([page(1, { warnings: [warning] }), page(2)]);
    const { rerender } = render(
      <ProofBench job={job} pageIndex={1} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null}
        onDirtyChange={() => {}} />,
    );
    const note = screen.getByRole("note", { name: "识别存疑" });
    expect(note.textContent).toBe(warning);
    rerender(
      <ProofBench job={job} pageIndex={2} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null}
        onDirtyChange={() => {}} />,
    );
    expect(screen.queryByRole("note", { name: "识别存疑" })).toBeNull();
  });

  test("the pecha tab is offered for woodblock jobs only, the structure tab for book jobs only", () => {
    const job = record([page(1)]);
    const { unmount } = render(
      <ProofBench job={job} pageIndex={1} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null} onDirtyChange={() => {}} />,
    );
    expect(screen.getAllByRole("tab").map((tab) => tab.textContent)).toEqual(["对照", "Pecha"]);
    unmount();
    render(
      <ProofBench job={{ ...job, mode: "books" }} pageIndex={1} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}}
        retryingPage={null} onDirtyChange={() => {}} />,
    );
    expect(screen.getAllByRole("tab").map((tab) => tab.textContent)).toEqual(["对照", "结构"]);
  });
});

describe("block editing", () => {
  const lines = [
    { id: "l1", text: "ཀ་ཁ", tag: "heading", bbox: { x: 10, y: 10, w: 200, h: 40 } },
    { id: "l2", text: "<table><tr><td>&amp;lt;b&gt;</td><td>ག</td></tr></table>", tag: "table" },
  ];

  test("table text is drawn as cells of text, never as markup", () => {
    renderBench(record([page(1, { lines })]), savingHost(record([page(1)])));
    const cells = [...document.querySelectorAll('[data-block="l2"] td')].map((cell) => cell.textContent);
    expect(cells).toEqual(["&lt;b>", "ག"]);
    expect(document.querySelector('[data-block="l2"] b')).toBeNull();
    expect(screen.getByText("2 块 · 点击修改")).toBeTruthy();
    // No tooltip stands over a line that can be corrected, and none names the block's kind.
    for (const block of document.querySelectorAll(".block-item")) expect(block.hasAttribute("title")).toBe(false);
    for (const box of document.querySelectorAll(".bench-image [data-block]")) expect(box.getAttribute("title")).not.toMatch(/heading|table|text ·/);
  });

  test("composition keys do nothing; a failed save keeps the editor; Escape then drops the draft", async () => {
    const bench = renderBench(record([page(1, { lines })]), async (request) => {
      if (request.kind === "invoke" && request.cmd === "save_block") throw new BridgeError("文本块超出长度限制");
      throw new BridgeError("no");
    });
    fireEvent.click(document.querySelector('[data-block="l1"]')!);
    const editor = screen.getByRole<HTMLTextAreaElement>("textbox", { name: "第 1 页第 1 块" });
    expect(bench.dirty.at(-1)).toBe(true);
    fireEvent.change(editor, { target: { value: "ཀ་ཁ་ག" } });
    fireEvent.keyDown(editor, { key: "Enter", ctrlKey: true, isComposing: true });
    fireEvent.keyDown(editor, { key: "Escape", keyCode: 229 });
    await sleep(20);
    expect(bench.invokes("save_block")).toEqual([]);
    fireEvent.keyDown(editor, { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(bench.toasts).toEqual(["保存失败：文本块超出长度限制"]));
    expect(bench.invokes("save_block")).toEqual([{ id: "job_1", page: 1, block: "l1", text: "ཀ་ཁ་ག" }]);
    expect(editor.value).toBe("ཀ་ཁ་ག");
    fireEvent.keyDown(editor, { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: /块$/ })).toBeNull();
    expect(bench.dirty.at(-1)).toBe(false);
  });

  test("a highlighted block does not carry over to the same id on the next page", async () => {
    const job = record([page(1, { lines }), page(2, { lines })]);
    renderBench(job, savingHost(job));
    fireEvent.pointerEnter(document.querySelector('[data-block="l1"]')!);
    expect(document.querySelector('.block-item.is-active[data-block="l1"]')).not.toBeNull();
    fireEvent.keyDown(document.body, { key: "ArrowRight" });
    await waitFor(() => expect(heading()).toBe("第 2 页"));
    expect(document.querySelector(".is-active")).toBeNull();
  });

  test("switching tabs drops an open editor without asking", async () => {
    const job = record([page(1, { lines })], { mode: "books" });
    const bench = renderBench(job, savingHost(job));
    fireEvent.click(document.querySelector('[data-block="l1"]')!);
    expect(bench.dirty.at(-1)).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "结构" }));
    expect(bench.dirty.at(-1)).toBe(false);
    expect(document.querySelector(".md-title h3")?.textContent).toBe("ཀ་ཁ");
    fireEvent.click(screen.getByRole("tab", { name: "对照" }));
    expect(screen.queryByRole("textbox", { name: /块$/ })).toBeNull();
    expect(bench.confirms()).toBe(0);
  });
});

describe("the structured view", () => {
  test("shows the page's layout blocks, each line of a block inside it and marked for the image", () => {
    const lines = [
      { id: "l1", text: "ཤེས་རབ།", tag: "heading", block: "r1b1" },
      { id: "l2", text: "ཀ་ཁ།", tag: "text", block: "r2b1" },
      { id: "l3", text: " ག་ང། ", tag: "text", block: "r2b1" },
      { id: "l4", text: "ཅ་ཆ།", tag: "text", block: "r2b2" },
    ];
    const job = record([page(1, { lines })], { mode: "books" });
    render(
      <ProofBench job={job} pageIndex={1} onPageIndex={() => {}} onSaved={() => {}} onToast={() => {}} retryingPage={null} onDirtyChange={() => {}} />,
    );
    fireEvent.click(screen.getByRole("tab", { name: "结构" }));
    const articles = [...document.querySelectorAll(".md-view > article")];
    expect(articles.map((article) => article.className)).toEqual(["md-block md-title", "md-block md-text", "md-block md-text"]);
    const paragraph = articles[1].querySelector("p.tibetan")!;
    expect([...paragraph.querySelectorAll("[data-block]")].map((line) => [line.getAttribute("data-block"), line.textContent])).toEqual([
      ["l2", "ཀ་ཁ།"],
      ["l3", "ག་ང།"],
    ]);
    expect(paragraph.querySelectorAll("br")).toHaveLength(1);

    // Pointing at a line marks that line and its block.
    fireEvent.pointerEnter(paragraph.querySelector('[data-block="l3"]')!);
    expect(articles[1].classList.contains("is-active")).toBe(true);
    expect(paragraph.querySelector(".md-line.is-active")?.getAttribute("data-block")).toBe("l3");
    fireEvent.pointerLeave(articles[1]);
    expect(document.querySelector(".md-block.is-active")).toBeNull();
  });
});

describe("a page image that cannot be shown", () => {
  test.each([
    [
      "a job the engine could not turn into images",
      { state: "failed" as const, error: "OCR 引擎进程已退出：找不到 Python 解释器 /x/python3。" },
      "识别引擎没能把这份文件转成页面图片，原因见上方。引擎可用后，点「重试」重新识别。",
    ],
    ["a finished job", { state: "done" as const }, "页面图片由识别引擎从文件生成。点「重试加载」再读一次；仍然不行时，点「重试本页」重新识别这一页。"],
  ])("%s says why and what to do", async (_label, extra, advice) => {
    renderBench(record([page(1, { state: extra.state === "failed" ? "failed" : "done" })], extra), async (request) => {
      if (request.kind === "invoke" && request.cmd === "page_image") throw new BridgeError("页面图片不存在");
      throw new BridgeError("no");
    });
    const pane = await screen.findByText("无法显示第 1 页原图");
    const lines = [...(pane.parentElement as HTMLElement).querySelectorAll("p")].map((p) => p.textContent);
    expect(lines).toEqual(["无法显示第 1 页原图", "页面图片不存在", advice]);
    expect(screen.getByRole("button", { name: "重试加载" })).toBeTruthy();
  });
});
