import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { BookSummary, JobRecord, JobState, JobSummary } from "../src/api/types";
import { BridgeError } from "../src/bridge/errors";
import { offeredBooks, openingPage } from "../src/views/entry/entryModel";
import { JOB_POLL_MS, startJobPolling } from "../src/views/entry/jobPolling";
import { fileNameOf, submissionToasts, submitFiles } from "../src/views/entry/submission";
import { jobRecord } from "./records";

const record = (id: string, state: JobState = "queued", pages: number[] = []): JobRecord =>
  jobRecord(
    pages.map((index) => ({ index, state: "queued", text: "", lines: [] })),
    { id, name: `${id}.pdf`, mode: "tibetan", state, donePages: 0 },
  );

describe("submission", () => {
  test.each([
    ["one job", 1, 0, []],
    ["three jobs", 3, 0, ["已排队 3 个任务，正在识别第一个"]],
    ["one job and one refused file", 1, 1, ["1 个文件未能提交"]],
    ["two jobs and one refused file", 2, 1, ["已排队 2 个任务，正在识别第一个", "1 个文件未能提交"]],
    ["nothing submitted", 0, 2, []],
  ])("%s", (_label, submitted, failed, toasts) => {
    expect(submissionToasts(submitted, failed)).toEqual(toasts);
  });

  test.each([
    ["/home/a/dpe.pdf", "dpe.pdf"],
    ["C:\\scans\\folio 1.png", "folio 1.png"],
    ["C:\\mixed/dir\\x.tif", "x.tif"],
    ["bare.png", "bare.png"],
  ])("the file name of %s is %s", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  const calls = (refused: Record<string, string>) => {
    const order: string[] = [];
    return {
      order,
      submit: vi.fn(async (path: string, _mode: string) => {
        order.push(path);
        if (refused[path]) throw new BridgeError(refused[path]);
        return { id: `job_${order.length}` } as JobSummary;
      }),
      getJob: vi.fn(async (id: string) => record(id)),
    };
  };

  test("three files of which the second fails: two jobs, the first opens, the refusal toast stands last", async () => {
    const c = calls({ "/in/missing.pdf": "文件不存在" });
    const outcome = await submitFiles(["/in/a.pdf", "/in/missing.pdf", "/in/b.png"], "books", c);
    expect(c.order).toEqual(["/in/a.pdf", "/in/missing.pdf", "/in/b.png"]);
    expect(c.submit.mock.calls.map(([, mode]) => mode)).toEqual(["books", "books", "books"]);
    expect(c.getJob.mock.calls).toEqual([["job_1"]]);
    expect(outcome.job?.id).toBe("job_1");
    // The refused file is named with its reason, also though another file became the job shown.
    expect(outcome.errorText).toBe("missing.pdf：文件不存在");
    expect(outcome.toasts.at(-1)).toBe("1 个文件未能提交");
  });

  test("two files that both fail: no job, each failure on its own line with its file name", async () => {
    const c = calls({ "/x/a.pdf": "文件不存在", "D:\\y\\b.bmp": "不支持的文件类型" });
    const outcome = await submitFiles(["/x/a.pdf", "D:\\y\\b.bmp"], "tibetan", c);
    expect(outcome).toEqual({ job: null, errorText: "a.pdf：文件不存在\nb.bmp：不支持的文件类型", toasts: [] });
    expect(c.getJob).not.toHaveBeenCalled();
  });

  test("every file submitted without a refusal leaves nothing to show", async () => {
    const outcome = await submitFiles(["/in/a.pdf", "/in/b.pdf"], "tibetan", calls({}));
    expect(outcome.errorText).toBeNull();
    expect(outcome.toasts).toEqual(["已排队 2 个任务，正在识别第一个"]);
  });

  test("a failure to load the first job is shown as the error", async () => {
    const c = calls({});
    c.getJob.mockRejectedValueOnce(new BridgeError("任务不存在"));
    expect(await submitFiles(["/a.pdf"], "tibetan", c)).toEqual({ job: null, errorText: "任务不存在", toasts: [] });
  });
});

describe("job polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test.each([
    ["queued", true],
    ["running", true],
    ["done", false],
    ["failed", false],
    ["cancelled", false],
  ] as const)("a %s job is polled: %s", async (state, polled) => {
    const fetch = vi.fn(async (id: string) => record(id, state));
    const stop = startJobPolling({ job: { id: "job_1", state }, fetch, onAnswer: vi.fn() });
    await vi.advanceTimersByTimeAsync(3 * JOB_POLL_MS);
    expect(fetch).toHaveBeenCalledTimes(polled ? 3 : 0);
    expect(stop === null).toBe(!polled);
    stop?.();
  });

  test("asks every 1.5 seconds, skips failures, and drops answers after the stop", async () => {
    const answers: string[] = [];
    let release: (job: JobRecord) => void = () => {};
    const fetch = vi
      .fn<(id: string) => Promise<JobRecord>>()
      .mockResolvedValueOnce(record("job_1", "running", [1]))
      .mockRejectedValueOnce(new BridgeError("暂时不可用"))
      .mockImplementationOnce(() => new Promise((resolve) => (release = resolve)));
    const stop = startJobPolling({ job: { id: "job_1", state: "queued" }, fetch, onAnswer: (job) => answers.push(job.state) })!;
    await vi.advanceTimersByTimeAsync(JOB_POLL_MS - 1);
    expect(fetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(answers).toEqual(["running"]);
    await vi.advanceTimersByTimeAsync(2 * JOB_POLL_MS);
    expect(fetch).toHaveBeenCalledTimes(3);
    stop();
    release(record("job_1", "done"));
    await vi.advanceTimersByTimeAsync(5 * JOB_POLL_MS);
    expect(answers).toEqual(["running"]);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(fetch.mock.calls.every(([id]) => id === "job_1")).toBe(true);
  });
});

describe("opening a job", () => {
  test.each([
    ["the asked page when the job has it", [1, 2, 7, 12], 7, 7],
    ["the first page when it has not", [1, 2, 7, 12], 30, 1],
    ["the first page when none is asked", [3, 4], null, 3],
    ["page 1 for a job without pages", [], 2, 1],
  ])("%s", (_label, pages, asked, expected) => {
    expect(openingPage(record("j", "done", pages), asked)).toBe(expected);
  });
});

describe("books offered for the job", () => {
  const book = (id: string, mode: "tibetan" | "books", files: string[] = [], archivedAt?: string): BookSummary =>
    ({ id, title: id, mode, archivedAt, files: files.map((jobId) => ({ jobId })) }) as unknown as BookSummary;

  test.each([
    ["unarchived books of the entry's mode, in order", [book("b1", "tibetan"), book("b2", "books"), book("b3", "tibetan")], ["b1", "b3"]],
    ["no archived books", [book("b1", "tibetan", [], "2026-01-01"), book("b2", "tibetan")], ["b2"]],
    ["none once a book holds the job", [book("b1", "tibetan"), book("b2", "books", ["job_1"])], []],
    ["none once an archived book holds the job", [book("b1", "tibetan"), book("b2", "tibetan", ["job_1"], "x")], []],
    ["none without books", [], []],
  ])("%s", (_label, books, ids) => {
    expect(offeredBooks(books, "job_1", "tibetan").map((b) => b.id)).toEqual(ids);
  });
});
