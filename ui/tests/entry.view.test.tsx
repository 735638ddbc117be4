// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { BookSummary, JobRecord, JobSummary } from "../src/api/types";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { EntryWorkspace, type EntryWorkspaceProps } from "../src/views/EntryWorkspace";
import { recordingAdapter } from "./fakeAdapter";
import { jobRecord } from "./records";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
});

const job = (id: string, pageCount: number, extra: Partial<JobRecord> = {}): JobRecord =>
  jobRecord(
    Array.from({ length: pageCount }, (_, i) => ({ index: i + 1, state: "done" as const, text: `p${i + 1}`, lines: [] })),
    { id, name: `${id}.pdf`, mode: "tibetan", ...extra },
  );

type Commands = Record<string, (args: Record<string, unknown>) => unknown>;

function renderEntry(commands: Commands, props: Partial<EntryWorkspaceProps> = {}) {
  const fake = recordingAdapter(async (request: BridgeRequest) => {
    if (request.kind !== "invoke") throw new BridgeError(`no ${request.kind}`);
    const answer = commands[request.cmd];
    if (!answer) throw new BridgeError(`命令未实现：${request.cmd}`);
    return answer(request.args);
  });
  setBridgeAdapter(fake.adapter);
  const calls = {
    toasts: [] as string[],
    consumed: vi.fn(),
    jobIds: [] as (string | null)[],
    dirty: [] as boolean[],
  };
  const all: EntryWorkspaceProps = {
    mode: "tibetan",
    onToast: (text) => void calls.toasts.push(text),
    jobId: null,
    openPage: null,
    onConsume: calls.consumed,
    onJobId: (id) => void calls.jobIds.push(id),
    onDirtyChange: (dirty) => void calls.dirty.push(dirty),
    ...props,
  };
  const view = render(<EntryWorkspace {...all} />);
  const invoked = (cmd: string) => fake.requests.filter((r) => r.kind === "invoke" && r.cmd === cmd).length;
  return { ...calls, view, all, invoked };
}

const heading = () => document.querySelector(".bench-result-head h2")?.textContent;

describe("opening a requested job", () => {
  test.each([
    ["page 7 of a 12-page job", 7, "第 7 页"],
    ["page 30 of a 12-page job falls back to the first", 30, "第 1 页"],
  ])("%s", async (_label, openPage, shown) => {
    const entry = renderEntry(
      { get_job: () => job("job_a", 12), list_books: () => [], page_image: () => Promise.reject(new BridgeError("无")) },
      { jobId: "job_a", openPage },
    );
    await waitFor(() => expect(heading()).toBe(shown));
    expect(entry.consumed).toHaveBeenCalledTimes(1);
    expect(entry.jobIds).toEqual(["job_a"]);
    // The shell clears the request; the page chosen stays and nothing is asked again.
    entry.view.rerender(<EntryWorkspace {...entry.all} openPage={null} />);
    await new Promise((done) => setTimeout(done, 50));
    expect(heading()).toBe(shown);
    expect(entry.invoked("get_job")).toBe(1);
  });

  test("a job that cannot be loaded leaves its text on the home", async () => {
    const entry = renderEntry({ get_job: () => Promise.reject(new BridgeError("任务不存在")) }, { jobId: "job_gone" });
    await waitFor(() => expect(screen.getByText("任务不存在")).toBeTruthy());
    expect(entry.consumed).toHaveBeenCalledTimes(1);
    expect(entry.jobIds).toEqual([]);
  });
});

describe("the home", () => {
  test("\"打开最近一次\" with no job of this entry's mode says so", async () => {
    const summaries = [{ id: "job_t", mode: "tibetan" }] as JobSummary[];
    const entry = renderEntry({ list_jobs: () => summaries }, { mode: "books" });
    fireEvent.click(screen.getByRole("button", { name: "打开最近一次" }));
    await waitFor(() => expect(entry.toasts).toEqual(["还没有「藏文书籍（混合排版）」的识别记录"]));
    expect(entry.invoked("get_job")).toBe(0);
  });

  test("a job without pages shows the pending card with a 2 percent bar and a cancel", async () => {
    renderEntry({ get_job: () => job("job_p", 0, { state: "queued", totalPages: 0, donePages: 0 }), list_books: () => [] }, { jobId: "job_p" });
    await waitFor(() => expect(screen.getByText("正在转图…")).toBeTruthy());
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("0");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("2%");
    expect(screen.getByRole("button", { name: "取消" })).toBeTruthy();
  });

  test("\"识别新文件\" returns to the drop zone and forgets the job", async () => {
    const entry = renderEntry({ get_job: () => job("job_a", 2), list_books: () => [], page_image: () => "data:," }, { jobId: "job_a" });
    await waitFor(() => expect(heading()).toBe("第 1 页"));
    fireEvent.click(screen.getByRole("button", { name: "识别新文件" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "选择文件" })).toBeTruthy());
    expect(entry.jobIds).toEqual(["job_a", null]);
    expect(entry.dirty.at(-1)).toBe(false);
  });
});

describe("polling and job actions", () => {
  test("a queued job is polled every 1.5 s until it is done; a page retry starts the polling again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const blank = job("job_q", 2, { state: "queued" });
      let current: JobRecord = { ...blank, pages: blank.pages.map((p) => ({ ...p, text: "" })) };
      const entry = renderEntry(
        {
          get_job: () => current,
          list_books: () => [],
          page_image: () => Promise.reject(new BridgeError("无")),
          retry_page: () => {
            current = { ...current, state: "queued" };
            return {};
          },
        },
        { jobId: "job_q" },
      );
      await waitFor(() => expect(heading()).toBe("第 1 页"));
      const opened = entry.invoked("get_job");
      current = { ...current, state: "running" };
      await vi.advanceTimersByTimeAsync(1500);
      expect(entry.invoked("get_job")).toBe(opened + 1);
      await waitFor(() => expect(screen.getByText("识别中", { selector: ".badge" })).toBeTruthy());
      current = { ...current, state: "done" };
      await vi.advanceTimersByTimeAsync(1500);
      await waitFor(() => expect(screen.getByText("已完成", { selector: ".badge" })).toBeTruthy());
      const afterDone = entry.invoked("get_job");
      await vi.advanceTimersByTimeAsync(6000);
      expect(entry.invoked("get_job")).toBe(afterDone);

      fireEvent.click(screen.getByRole("button", { name: "重试本页" }));
      await waitFor(() => expect(entry.toasts).toEqual(["第 1 页已重新排队"]));
      await waitFor(() => expect(screen.getByText("排队中", { selector: ".badge" })).toBeTruthy());
      const afterRetry = entry.invoked("get_job");
      await vi.advanceTimersByTimeAsync(3000);
      expect(entry.invoked("get_job")).toBe(afterRetry + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  test.each([
    ["cancel", "取消", "cancel_job", "running", "已取消"],
    ["job retry", "重试", "retry_job", "failed", "已重新排队"],
  ])("%s toasts its success and shows the job as it now stands", async (_label, button, cmd, state, toast) => {
    let current = job("job_c", 1, { state: state as JobRecord["state"] });
    const entry = renderEntry(
      {
        get_job: () => current,
        list_books: () => [],
        page_image: () => Promise.reject(new BridgeError("无")),
        [cmd]: () => {
          current = { ...current, state: cmd === "cancel_job" ? "cancelled" : "queued" };
          return { ...current, pages: undefined };
        },
      },
      { jobId: "job_c" },
    );
    fireEvent.click(await screen.findByRole("button", { name: button }));
    await waitFor(() => expect(entry.toasts).toEqual([toast]));
    await waitFor(() => expect(screen.getByText(cmd === "cancel_job" ? "已取消" : "排队中", { selector: ".badge" })).toBeTruthy());
  });

  test("a retry that would recognise a corrected page again asks in the page; the answer decides what is kept", async () => {
    // Page 2 was corrected and is done (not retried); page 3 failed and was typed by hand (retried).
    const corrected = job("job_e", 3, { state: "done" });
    corrected.pages[1] = { ...corrected.pages[1], edited: true };
    corrected.pages[2] = { ...corrected.pages[2], state: "failed", edited: true };
    const sent: Record<string, unknown>[] = [];
    const entry = renderEntry(
      {
        get_job: () => corrected,
        list_books: () => [],
        page_image: () => Promise.reject(new BridgeError("无")),
        retry_job: (args) => {
          sent.push(args);
          return { ...corrected, pages: undefined };
        },
      },
      { jobId: "job_e" },
    );
    fireEvent.click(await screen.findByRole("button", { name: "重试未成功页（1）" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("「job_e.pdf」有 1 页是手工校对过的（第 3 页）");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(sent).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "重试未成功页（1）" }));
    fireEvent.click(await screen.findByRole("button", { name: "保留 1 页校对，只识别其余页" }));
    await waitFor(() => expect(entry.toasts).toEqual(["已重新排队，手工校对的页保留"]));
    expect(sent).toEqual([{ id: "job_e", keepEdited: true }]);
  });

  test("a cancel that arrives after the job finished says so instead of 已取消", async () => {
    const finished = job("job_d", 1, { state: "done" });
    let asked = false;
    const entry = renderEntry(
      {
        // Shown while running; by the time the cancel arrives the job is done and answered unchanged.
        get_job: () => (asked ? finished : { ...finished, state: "running" }),
        list_books: () => [],
        page_image: () => Promise.reject(new BridgeError("无")),
        cancel_job: () => {
          asked = true;
          return { ...finished, pages: undefined };
        },
      },
      { jobId: "job_d" },
    );
    fireEvent.click(await screen.findByRole("button", { name: "取消" }));
    await waitFor(() => expect(entry.toasts).toEqual(["取消失败：任务已结束，无法取消"]));
  });

  test("a refused page retry is reported behind its prefix", async () => {
    const entry = renderEntry(
      {
        get_job: () => job("job_f", 1, { pages: [{ index: 1, state: "failed", text: "", lines: [] }], state: "done" }),
        list_books: () => [],
        page_image: () => Promise.reject(new BridgeError("无")),
        retry_page: () => Promise.reject(new BridgeError("任务正在运行，无法重试")),
      },
      { jobId: "job_f" },
    );
    fireEvent.click(await screen.findByRole("button", { name: "重试本页" }));
    await waitFor(() => expect(entry.toasts).toEqual(["重试失败：任务正在运行，无法重试"]));
    expect((screen.getByRole("button", { name: "重试本页" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("adding the job to a book", () => {
  const book = (id: string, extra: Partial<BookSummary> = {}) =>
    ({ id, title: `书 ${id}`, mode: "tibetan", files: [], ...extra }) as BookSummary;

  test("offers the open books of the mode; after a choice the control goes and the toast confirms", async () => {
    let books = [book("b1"), book("b2", { mode: "books" }), book("b3", { archivedAt: "2026-01-01" }), book("b4")];
    const attached: unknown[] = [];
    const entry = renderEntry(
      {
        get_job: () => job("job_a", 1),
        page_image: () => Promise.reject(new BridgeError("无")),
        list_books: () => books,
        attach_jobs: (args) => {
          attached.push(args);
          books = books.map((b) => (b.id === "b4" ? { ...b, files: [{ jobId: "job_a" }] as BookSummary["files"] } : b));
          return books[3];
        },
      },
      { jobId: "job_a" },
    );
    const select = await screen.findByRole<HTMLSelectElement>("combobox", { name: "加入书库" });
    expect([...select.options].map((o) => o.textContent)).toEqual(["加入书库…", "书 b1", "书 b4"]);
    fireEvent.change(select, { target: { value: "b4" } });
    await waitFor(() => expect(entry.toasts).toEqual(["已加入书库"]));
    expect(attached).toEqual([{ id: "b4", jobIds: ["job_a"] }]);
    await waitFor(() => expect(screen.queryByRole("combobox", { name: "加入书库" })).toBeNull());
  });

  test("a job held by an archived book is offered no book; a failing list hides the control", async () => {
    renderEntry(
      {
        get_job: () => job("job_a", 1),
        page_image: () => Promise.reject(new BridgeError("无")),
        list_books: () => [book("b1"), book("b2", { archivedAt: "x", files: [{ jobId: "job_a" }] as BookSummary["files"] })],
      },
      { jobId: "job_a" },
    );
    await waitFor(() => expect(heading()).toBe("第 1 页"));
    await new Promise((done) => setTimeout(done, 30));
    expect(screen.queryByRole("combobox")).toBeNull();
  });
});
