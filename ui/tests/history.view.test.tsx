// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { JobState, JobSummary } from "../src/api/types";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { HistoryPage } from "../src/views/history/HistoryPage";
import { recordingAdapter } from "./fakeAdapter";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
  vi.useRealTimers();
});

const summary = (id: string, state: JobState, extra: Partial<JobSummary> = {}): JobSummary => ({
  id,
  name: `${id}.pdf`,
  kind: "pdf",
  mode: "tibetan",
  state,
  totalPages: 2,
  donePages: state === "done" ? 2 : 0,
  progress: state === "done" ? 1 : 0,
  createdAt: "2024-05-01T08:30:00Z",
  updatedAt: "2024-05-01T08:30:00Z",
  error: null,
  ...extra,
});

type Commands = Record<string, (args: Record<string, unknown>) => unknown>;

/** The history over a fake back end; `confirm` answers the native question. */
function renderHistory(commands: Commands, confirm: () => unknown = () => true) {
  const known: Commands = { list_books: () => [], ...commands };
  const fake = recordingAdapter(async (request: BridgeRequest) => {
    if (request.kind === "dialog.confirm") return confirm();
    if (request.kind !== "invoke") throw new BridgeError(`no ${request.kind}`);
    const answer = known[request.cmd];
    if (!answer) throw new BridgeError(`命令未实现：${request.cmd}`);
    return answer(request.args);
  });
  setBridgeAdapter(fake.adapter);
  const toasts: string[] = [];
  const onOpen = vi.fn();
  render(<HistoryPage onToast={(text) => void toasts.push(text)} onOpen={onOpen} />);
  const invoked = (cmd: string) => fake.requests.filter((r) => r.kind === "invoke" && r.cmd === cmd);
  const asked = () => fake.requests.filter((r) => r.kind === "dialog.confirm");
  return { toasts, onOpen, invoked, asked };
}

const rowOf = (name: string) => screen.getByText(name).closest("tr") as HTMLElement;

describe("polling", () => {
  test("the list is read every two seconds while a job runs, and no more once all are finished", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let state: JobState = "running";
    const history = renderHistory({ list_jobs: () => [summary("job_a", state), summary("job_b", "done")] });
    await waitFor(() => expect(screen.getByText("识别中")).toBeTruthy());
    expect(history.invoked("list_jobs")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(history.invoked("list_jobs")).toHaveLength(2);
    state = "done";
    await vi.advanceTimersByTimeAsync(2000);
    expect(history.invoked("list_jobs")).toHaveLength(3);
    await waitFor(() => expect(screen.getAllByText("已完成")).toHaveLength(2));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(history.invoked("list_jobs")).toHaveLength(3);
  });

  test("a failed load keeps the last list under the error card; the next load removes the card", async () => {
    let fail = false;
    renderHistory({
      list_jobs: () => {
        if (fail) throw new BridgeError("存储错误：磁盘已满");
        return [summary("job_a", "done")];
      },
    });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("无法读取历史记录：存储错误：磁盘已满"));
    expect(screen.getByText("job_a.pdf")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("actions", () => {
  test("a running job offers cancel and a disabled delete; a failed one retry and an enabled delete", async () => {
    renderHistory({
      list_jobs: () => [summary("run", "running"), summary("bad", "failed", { error: "OCR 引擎响应超时" })],
    });
    await waitFor(() => expect(screen.getByText("run.pdf")).toBeTruthy());
    const running = within(rowOf("run.pdf"));
    expect(running.getByRole("button", { name: "取消" })).toBeTruthy();
    expect(running.queryByRole("button", { name: "重试" })).toBeNull();
    expect((running.getByRole("button", { name: "删除" }) as HTMLButtonElement).disabled).toBe(true);
    const failed = within(rowOf("bad.pdf"));
    expect(failed.queryByRole("button", { name: "取消" })).toBeNull();
    expect(failed.getByRole("button", { name: "重试" })).toBeTruthy();
    expect((failed.getByRole("button", { name: "删除" }) as HTMLButtonElement).disabled).toBe(false);
    expect(failed.getByText("失败").getAttribute("title")).toBe("OCR 引擎响应超时");
  });

  test("a job with pages the engine read suspiciously says how many beside its state", async () => {
    renderHistory({ list_jobs: () => [summary("worn", "done", { warnedPages: 3 }), summary("clean", "done")] });
    await waitFor(() => expect(screen.getByText("worn.pdf")).toBeTruthy());
    expect(within(rowOf("worn.pdf")).getByText("3 页存疑").getAttribute("title")).toBe("引擎对这些页的识别存疑，请优先核对");
    expect(within(rowOf("clean.pdf")).queryByText(/存疑/)).toBeNull();
  });

  test("delete asks with the job's name; declined, nothing is deleted and nothing shown", async () => {
    const history = renderHistory({ list_jobs: () => [summary("job_a", "done")], delete_job: () => null }, () => false);
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(history.asked()).toHaveLength(1));
    expect(history.asked()[0]).toMatchObject({ message: "删除「job_a.pdf」及其所有结果？" });
    await new Promise((done) => setTimeout(done, 20));
    expect(history.invoked("delete_job")).toHaveLength(0);
    expect(history.toasts).toEqual([]);
  });

  test.each([
    ["取消", "cancel_job", "running", "已取消"],
    ["重试", "retry_job", "failed", "已重新排队"],
    ["删除", "delete_job", "done", "已删除"],
  ] as const)("%s runs %s with the id, toasts %j and reads the list again", async (button, cmd, state, toast) => {
    const answered = cmd === "cancel_job" ? "cancelled" : state;
    const history = renderHistory({ list_jobs: () => [summary("job_a", state)], [cmd]: () => summary("job_a", answered) });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: button }));
    await waitFor(() => expect(history.toasts).toEqual([toast]));
    expect(history.invoked(cmd).map((r) => (r.kind === "invoke" ? r.args : null))).toEqual([{ id: "job_a" }]);
    await waitFor(() => expect(history.invoked("list_jobs").length).toBeGreaterThanOrEqual(2));
  });

  test("取消 of a job that finished before the cancel arrived says so, not 已取消", async () => {
    const history = renderHistory({ list_jobs: () => [summary("job_a", "running")], cancel_job: () => summary("job_a", "done") });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(history.toasts).toEqual(["任务已结束，无法取消"]));
  });

  test("a refused action shows the back end's text unchanged", async () => {
    const history = renderHistory({
      list_jobs: () => [summary("job_a", "done")],
      delete_job: () => {
        throw new BridgeError("任务正在运行，无法删除");
      },
    });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(history.toasts).toEqual(["任务正在运行，无法删除"]));
  });

  test("查看 hands the job's id and mode to the shell", async () => {
    const history = renderHistory({ list_jobs: () => [summary("job_a", "done", { mode: "books" })] });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "查看" }));
    expect(history.onOpen).toHaveBeenCalledWith("job_a", "books");
  });
});

describe("questions before work is thrown away", () => {
  const record = (edited: number[], states: JobState[] = ["done", "done", "done", "done"]) => ({
    ...summary("job_a", "done"),
    owner: "local",
    text: "",
    expiresAt: 0,
    pages: states.map((state, i) => ({ index: i + 1, state, text: `页${i + 1}`, lines: null, edited: edited.includes(i + 1) })),
  });

  test("deleting a job that books hold names the books and the entries their tables of contents lose", async () => {
    const book = (id: string, title: string, toc: { title: string; level: number; pageNumber: number }[] | undefined, start: number) => ({
      id, title, mode: "tibetan", status: "completed", progress: 100, fileCount: 2, pageCount: 4, donePages: 4,
      createdAt: "2024-05-01T08:30:00Z", updatedAt: "2024-05-01T08:30:00Z", toc,
      files: [
        { jobId: "job_other", order: 1, fileName: "前.pdf", mode: "tibetan", status: "done", progress: 100, donePages: 2, pageCount: 2, startPage: 1, endPage: 2 },
        { jobId: "job_a", order: 2, fileName: "job_a.pdf", mode: "tibetan", status: "done", progress: 100, donePages: 2, pageCount: 2, startPage: start, endPage: start + 1 },
      ],
    });
    const history = renderHistory(
      {
        list_jobs: () => [summary("job_a", "done")],
        list_books: () => [
          book("b1", "甘珠尔", [{ title: "序", level: 1, pageNumber: 1 }, { title: "第一品", level: 1, pageNumber: 3 }, { title: "第二品", level: 2, pageNumber: 4 }], 3),
          book("b2", "无目录", undefined, 3),
          { ...book("b3", "别的书", undefined, 3), files: [] },
        ],
        delete_job: () => null,
      },
      () => false,
    );
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(history.asked()).toHaveLength(1));
    expect(history.asked()[0]).toMatchObject({
      message:
        "删除「job_a.pdf」及其所有结果？\n它在 2 本书中，会从书中移出：\n" +
        "· 《甘珠尔》：目录会失去 2 条：「第一品」（第 3 页）、「第二品」（第 4 页）\n· 《无目录》：目录不受影响",
    });
    await new Promise((done) => setTimeout(done, 20));
    expect(history.invoked("delete_job")).toHaveLength(0);
  });

  test("a retry that would recognise corrected pages again asks, names how many, and may keep them", async () => {
    const history = renderHistory({
      list_jobs: () => [summary("job_a", "done", { editedPages: 2 })],
      get_job: () => record([2, 4]),
      retry_job: () => summary("job_a", "queued"),
    });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    const choose = async (answer: string | null) => {
      fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "重试" }));
      const dialog = await screen.findByRole("alertdialog", { name: "重试会重新识别手工校对过的页" });
      expect(dialog.textContent).toContain("「job_a.pdf」有 2 页是手工校对过的（第 2、4 页）");
      if (answer === null) fireEvent.keyDown(dialog, { key: "Escape" });
      else fireEvent.click(within(dialog).getByRole("button", { name: answer }));
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    };
    // The first answer has the focus, and Tab goes round the answers without leaving the dialog.
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "重试" }));
    const dialog = await screen.findByRole("alertdialog");
    const answers = within(dialog).getAllByRole("button");
    expect(document.activeElement).toBe(answers[0]);
    for (const expected of [1, 2, 0]) {
      fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Tab" });
      expect(document.activeElement).toBe(answers[expected]);
    }
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(answers[2]);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    await choose("取消");
    await choose(null);
    await new Promise((done) => setTimeout(done, 20));
    expect(history.invoked("retry_job")).toHaveLength(0);

    await choose("保留 2 页校对，只识别其余页");
    await waitFor(() => expect(history.invoked("retry_job")).toHaveLength(1));
    await choose("全部重新识别（替换 2 页校对）");
    await waitFor(() => expect(history.invoked("retry_job")).toHaveLength(2));
    expect(history.invoked("retry_job").map((r) => (r.kind === "invoke" ? r.args : null))).toEqual([
      { id: "job_a", keepEdited: true },
      { id: "job_a" },
    ]);
    expect(history.toasts).toEqual(["已重新排队，手工校对的页保留", "已重新排队"]);
  });

  test("a retry that leaves the corrected pages alone asks nothing", async () => {
    // Pages 1 and 3 are corrected and done; only the failed page 2 is recognised again.
    const history = renderHistory({
      list_jobs: () => [summary("job_a", "done", { editedPages: 2 })],
      get_job: () => record([1, 3], ["done", "failed", "done"]),
      retry_job: () => summary("job_a", "queued"),
    });
    await waitFor(() => expect(screen.getByText("job_a.pdf")).toBeTruthy());
    fireEvent.click(within(rowOf("job_a.pdf")).getByRole("button", { name: "重试" }));
    await waitFor(() => expect(history.invoked("retry_job")).toHaveLength(1));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

describe("a long history", () => {
  test("全部显示 with 5,000 jobs draws only the rows in view, and scrolling draws the next ones", async () => {
    const jobs = Array.from({ length: 5000 }, (_, i) => summary(`vol-${String(i + 1).padStart(5, "0")}`, "done"));
    renderHistory({ list_jobs: () => jobs });
    await waitFor(() => expect(screen.getByText("5000 个任务")).toBeTruthy());
    fireEvent.change(screen.getByRole("combobox", { name: "每页条数" }), { target: { value: "all" } });
    const drawn = () => [...document.querySelectorAll("tbody tr.history-row")].map((row) => row.querySelector(".history-name")?.textContent);
    expect(drawn().length).toBeLessThan(80);
    expect(drawn()[0]).toBe("vol-00001.pdf");
    expect(screen.queryByText(/条，共/)).toBeNull();
    // The rows not drawn keep their room, so the scroll bar is that of all 5,000.
    const spacers = [...document.querySelectorAll("tbody tr.history-spacer td")] as HTMLElement[];
    expect(spacers.map((cell) => cell.style.height)).toEqual([`${(5000 - drawn().length) * 56}px`]);

    const card = document.querySelector(".history-table-card") as HTMLElement;
    Object.defineProperty(card, "clientHeight", { configurable: true, value: 560 });
    card.scrollTop = 56 * 3000;
    fireEvent.scroll(card);
    await waitFor(() => expect(drawn()).toContain("vol-03001.pdf"));
    expect(drawn()).not.toContain("vol-00001.pdf");
    expect(drawn().length).toBeLessThan(40);
    // A search narrows the list and starts at its top.
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索文件名" }), { target: { value: "vol-0499" } });
    await waitFor(() => expect(drawn()).toEqual(Array.from({ length: 10 }, (_, i) => `vol-0499${i}.pdf`)));
  });
});

describe("search, pages and the empty states", () => {
  const many = () => Array.from({ length: 31 }, (_, i) => summary(`scan-${i + 1}`, "done"));

  test("searching on the third page shows the first page of the matches", async () => {
    renderHistory({ list_jobs: many });
    await waitFor(() => expect(screen.getByText("第 1–15 条，共 31 条")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("第 31–31 条，共 31 条")).toBeTruthy();
    expect((screen.getByRole("button", { name: "下一页" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索文件名" }), { target: { value: " SCAN-1" } });
    expect(screen.getByText("11 个任务")).toBeTruthy();
    expect(screen.queryByText(/条，共/)).toBeNull();
    expect(screen.getByText("scan-1.pdf")).toBeTruthy();
  });

  test("全部显示 shows every row without a footer", async () => {
    renderHistory({ list_jobs: many });
    await waitFor(() => expect(screen.getByText("31 个任务")).toBeTruthy());
    fireEvent.change(screen.getByRole("combobox", { name: "每页条数" }), { target: { value: "all" } });
    expect(document.querySelectorAll("tbody tr.history-row")).toHaveLength(31);
    expect(screen.queryByText(/条，共/)).toBeNull();
  });

  test.each([
    ["no jobs at all", [], "", ["还没有识别记录", "从「木刻版」或「藏文书籍」上传文件开始"]],
    ["jobs but no match", [summary("job_a", "done")], "zzz", ["没有匹配的记录"]],
  ])("%s", async (_label, list, query, texts) => {
    renderHistory({ list_jobs: () => list });
    await waitFor(() => expect(screen.queryByText("正在加载…")).toBeNull());
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索文件名" }), { target: { value: query } });
    const empty = document.querySelector(".history-empty") as HTMLElement;
    expect([...empty.querySelectorAll("p")].map((p) => p.textContent)).toEqual(texts);
    expect(screen.getByText("0 个任务")).toBeTruthy();
  });
});
