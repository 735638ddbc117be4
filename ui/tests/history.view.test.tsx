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
  const fake = recordingAdapter(async (request: BridgeRequest) => {
    if (request.kind === "dialog.confirm") return confirm();
    if (request.kind !== "invoke") throw new BridgeError(`no ${request.kind}`);
    const answer = commands[request.cmd];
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
    fireEvent.change(screen.getByRole("combobox", { name: "每页条数" }), { target: { value: "9999" } });
    expect(document.querySelectorAll("tbody tr")).toHaveLength(31);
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
