// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { JobRecord, JobState, PageResult } from "../src/api/types";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { EbookStudio } from "../src/views/ebook/EbookStudio";
import { answeringAdapter, type HostAnswers } from "./fakeAdapter";
import { jobRecord } from "./records";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
  vi.useRealTimers();
});

const page = (index: number, state: JobState = "done", text = `第${index}页文字`): PageResult => ({
  index,
  state,
  text,
  lines: null,
});

const record = (state: JobState, pages: PageResult[], extra: Partial<JobRecord> = {}): JobRecord =>
  jobRecord(pages, { name: "卷一.pdf", state, ...extra });

type Host = HostAnswers;

function renderStudio(host: Host) {
  const fake = answeringAdapter(host);
  setBridgeAdapter(fake.adapter);
  const toasts: string[] = [];
  const onOpen = vi.fn();
  render(<EbookStudio onToast={(text) => void toasts.push(text)} onOpen={onOpen} />);
  const invoked = (cmd: string) => fake.requests.flatMap((r) => (r.kind === "invoke" && r.cmd === cmd ? [r.args] : []));
  return { toasts, onOpen, invoked, requests: fake.requests };
}

const args = (request: BridgeRequest) => (request.kind === "invoke" ? request.args : {});
const title = () => screen.getByRole("textbox", { name: "书名" }) as HTMLInputElement;
const choose = () => fireEvent.click(screen.getByRole("button", { name: "选择文件" }));

/** A studio whose dialog answers `paths` and whose job answers `job()` to every get_job. */
function withJob(job: () => JobRecord, paths: string[] = ["C:\\scans\\卷一.pdf"], more: Host = {}) {
  return renderStudio({
    "dialog.open": () => paths,
    submit_job: () => ({ id: "job_1" }),
    get_job: () => job(),
    page_image: (request) => `data:image/jpeg;base64,${args(request).index}`,
    ...more,
  });
}

describe("putting the PDF in", () => {
  test("a JPEG and a PDF: the PDF is submitted in the chosen mode and fills the empty title", async () => {
    const studio = withJob(() => record("queued", []), ["/in/a.jpg", "/in/SCAN.PDF"]);
    fireEvent.click(screen.getByRole("radio", { name: /木刻经版/ }));
    choose();
    await waitFor(() => expect(studio.toasts).toEqual(["已开始识别，完成后即可导出电子书"]));
    expect(studio.invoked("submit_job")).toEqual([{ args: { path: "/in/SCAN.PDF", name: null, mode: "tibetan" } }]);
    expect(title().value).toBe("SCAN");
  });

  test("a title typed before the PDF stays", async () => {
    const studio = withJob(() => record("queued", []));
    fireEvent.change(title(), { target: { value: "藏文文法" } });
    choose();
    await waitFor(() => expect(studio.toasts).toHaveLength(1));
    expect(title().value).toBe("藏文文法");
  });

  test("only images: the PDF is asked for and nothing is submitted", async () => {
    const studio = withJob(() => record("queued", []), ["/in/a.jpg", "/in/b.png"]);
    choose();
    await waitFor(() => expect(studio.toasts).toEqual(["请放入一份 PDF"]));
    expect(studio.invoked("submit_job")).toEqual([]);
  });

  test("a refused submission shows the back end's text in the alert line", async () => {
    renderStudio({
      "dialog.open": () => ["/in/gone.pdf"],
      submit_job: () => {
        throw new BridgeError("文件不存在：/in/gone.pdf");
      },
    });
    choose();
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("文件不存在：/in/gone.pdf"));
  });
});

describe("following the job", () => {
  test("while running: polled every 1.5 s, drop zone and export closed, cancel shown; done: polling stops", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let current = record("running", [page(1), page(2, "running", ""), ...[3, 4, 5, 6, 7, 8, 9, 10].map((i) => page(i, "queued", ""))]);
    current = { ...current, donePages: 6 };
    const studio = withJob(() => current);
    choose();
    await waitFor(() => expect(screen.getByText("识别中 · 6/10 页")).toBeTruthy());
    expect(screen.getByRole("progressbar", { name: "识别进度" }).getAttribute("aria-valuenow")).toBe("60");
    expect((screen.getByRole("button", { name: "选择文件" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "取消" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "识别完成后可导出" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("本页还在识别…")).toBeTruthy();

    const before = studio.invoked("get_job").length;
    await vi.advanceTimersByTimeAsync(1500);
    expect(studio.invoked("get_job").length).toBe(before + 1);
    current = record("done", [page(1), page(2)]);
    await vi.advanceTimersByTimeAsync(1500);
    await waitFor(() => expect(screen.getByText("识别完成 · 2/2 页")).toBeTruthy());
    // Page 2 is still there, so it stays chosen.
    expect(screen.getByText("2 / 2")).toBeTruthy();
    const settled = studio.invoked("get_job").length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(studio.invoked("get_job").length).toBe(settled);
    expect(screen.getByRole("button", { name: "生成 EPUB" })).toBeTruthy();
  });

  test("a poll that drops the page shown falls back to the first page", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let current = record("running", [page(1), page(2), page(3, "running", "")]);
    withJob(() => current);
    choose();
    await waitFor(() => expect(screen.getByText("1 / 3")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("3 / 3")).toBeTruthy();
    current = record("running", [page(1), page(2)], { totalPages: 2 });
    await vi.advanceTimersByTimeAsync(1500);
    await waitFor(() => expect(screen.getByText("1 / 2")).toBeTruthy());
  });

  test("cancel lays the answer's fields over the job", async () => {
    const studio = withJob(() => record("running", [page(1), page(2, "queued", ""), page(3, "queued", "")]), undefined, {
      cancel_job: () => ({ id: "job_1", state: "cancelled", donePages: 1, totalPages: 3, progress: 1 / 3 }),
    });
    choose();
    await waitFor(() => expect(screen.getByRole("button", { name: "取消" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.getByText("已取消 · 1/3 页")).toBeTruthy());
    expect(studio.invoked("cancel_job")).toEqual([{ id: "job_1" }]);
    expect(screen.getByRole("progressbar", { name: "识别进度" }).getAttribute("aria-valuenow")).toBe("33");
  });

  test("four unfinished pages: the retry names them, requeues the job and the toast counts them", async () => {
    let current = record("done", [page(1), page(2, "failed", ""), page(3, "failed", ""), page(4, "cancelled", ""), page(5, "failed", "")]);
    const studio = withJob(() => current, undefined, {
      retry_job: () => {
        current = record("queued", current.pages.map((p) => (p.state === "done" ? p : { ...p, state: "queued" as const })));
        return { id: "job_1" };
      },
    });
    choose();
    await waitFor(() => expect(screen.getByRole("button", { name: "重试未成功页（4 页）" })).toBeTruthy());
    expect(screen.getAllByRole("button", { name: /^第 \d 页$/ }).map((b) => b.textContent)).toEqual(["第 2 页", "第 3 页", "第 4 页", "第 5 页"]);
    fireEvent.click(screen.getByRole("button", { name: "第 4 页" }));
    expect(screen.getByText("4 / 5")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试未成功页（4 页）" }));
    await waitFor(() => expect(studio.toasts.at(-1)).toBe("已重新排队 4 个未完成页"));
    expect(screen.getByText("识别中 · 1/5 页")).toBeTruthy();
  });

  test("进入校对工作台 opens the job at the page shown", async () => {
    const studio = withJob(() => record("done", [page(1), page(2)]));
    choose();
    await waitFor(() => expect(screen.getByText("1 / 2")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "进入校对工作台" }));
    expect(studio.onOpen).toHaveBeenCalledWith("job_1", "books", 2);
  });
});

describe("page image", () => {
  test("an answer for a page no longer shown is dropped", async () => {
    const pending: Record<number, (url: string) => void> = {};
    withJob(() => record("done", [page(1), page(2)]), undefined, {
      page_image: (request) => new Promise((resolve) => (pending[args(request).index as number] = resolve)),
    });
    choose();
    await waitFor(() => expect(pending[1]).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await waitFor(() => expect(pending[2]).toBeTruthy());
    await act(async () => pending[1]("data:image/jpeg;base64,one"));
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByText("页面图尚未生成")).toBeTruthy();
    await act(async () => pending[2]("data:image/jpeg;base64,two"));
    expect(screen.getByRole("img", { name: "第 2 页" }).getAttribute("src")).toBe("data:image/jpeg;base64,two");
  });
});

describe("export", () => {
  const exporting = (more: Host = {}) =>
    withJob(() => record("done", [page(1)], { name: "扫描.pdf" }), ["/in/扫描.pdf"], {
      "dialog.save": () => "/out/a-b-c.epub",
      export_job_ebook: (request) => ({ path: (args(request).args as { path: string }).path, filename: "a-b-c.epub", bytes: 10 }),
      "opener.open": () => null,
      ...more,
    });

  test("a title a/b:c is offered as a-b-c.epub and sent as the ebook's title", async () => {
    const studio = exporting();
    choose();
    await waitFor(() => expect(screen.getByRole("button", { name: "生成 EPUB" })).toBeTruthy());
    fireEvent.change(title(), { target: { value: "a/b:c" } });
    fireEvent.click(screen.getByRole("button", { name: "生成 EPUB" }));
    await waitFor(() => expect(studio.toasts.at(-1)).toBe("已生成 a-b-c.epub"));
    expect(studio.requests.find((r) => r.kind === "dialog.save")).toMatchObject({
      options: { defaultPath: "a-b-c.epub", filters: [{ name: "EPUB", extensions: ["epub"] }] },
    });
    expect(studio.invoked("export_job_ebook")).toEqual([{ args: { id: "job_1", format: "epub", path: "/out/a-b-c.epub", title: "a-b-c" } }]);
    fireEvent.click(screen.getByRole("button", { name: "打开所在文件夹" }));
    await waitFor(() => expect(studio.requests.some((r) => r.kind === "opener.open" && r.target === "/out/a-b-c.epub")).toBe(true));
  });

  test("an emptied title falls back to the job's file stem; the double-layer PDF is saved as .pdf", async () => {
    const studio = exporting({ "dialog.save": () => null });
    choose();
    await waitFor(() => expect(screen.getByRole("button", { name: "生成 EPUB" })).toBeTruthy());
    fireEvent.change(title(), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("radio", { name: /双层 PDF/ }));
    fireEvent.click(screen.getByRole("button", { name: "生成 双层 PDF" }));
    await waitFor(() => expect(studio.requests.some((r) => r.kind === "dialog.save")).toBe(true));
    expect(studio.requests.find((r) => r.kind === "dialog.save")).toMatchObject({
      options: { defaultPath: "扫描.pdf", filters: [{ name: "双层 PDF", extensions: ["pdf"] }] },
    });
    expect(studio.invoked("export_job_ebook")).toEqual([]);
  });

  test("an engine failure shows its text in the alert line and the button comes back", async () => {
    exporting({
      export_job_ebook: () => {
        throw new BridgeError("缺少藏文字体");
      },
    });
    choose();
    await waitFor(() => expect(screen.getByRole("button", { name: "生成 EPUB" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "生成 EPUB" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("缺少藏文字体"));
    expect((screen.getByRole("button", { name: "生成 EPUB" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "打开所在文件夹" })).toBeNull();
  });
});

describe("tabs", () => {
  test("the flow's job and title outlive a visit to the library tab", async () => {
    withJob(() => record("done", [page(1)]));
    choose();
    await waitFor(() => expect(screen.getByText("识别完成 · 1/1 页")).toBeTruthy());
    fireEvent.click(screen.getByRole("tab", { name: "多册书库" }));
    expect(screen.getByRole("tab", { name: "多册书库" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByText("识别完成 · 1/1 页")).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "单份 PDF" }));
    expect(screen.getByText("识别完成 · 1/1 页")).toBeTruthy();
    expect(title().value).toBe("卷一");
  });
});
