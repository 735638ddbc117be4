import { describe, expect, test, vi } from "vitest";
import { createEngineProbe, type EngineConnection } from "../src/shell/engineProbe";
import { engineStatusLines } from "../src/shell/engineStatusLines";
import {
  entryJobId,
  filesEntry,
  filesRequest,
  initialShellState,
  navigation,
  openRequest,
  shellReducer,
  type ShellState,
} from "../src/shell/shellState";
import { deferred } from "./deferred";

const state = (change: Partial<ShellState>): ShellState => ({ ...initialShellState, ...change });

describe("navigation", () => {
  test("choosing the view already shown does nothing and asks nothing, even with unsaved edits", async () => {
    const confirm = vi.fn(async () => true);
    expect(await navigation(state({ view: "tibetan", dirty: true }), "tibetan", confirm)).toBeNull();
    expect(confirm).not.toHaveBeenCalled();
  });

  test.each([
    ["leaving an entry with edits, answered no, stays", { view: "tibetan", dirty: true }, false, null, [true]],
    ["leaving an entry with edits, answered yes, goes", { view: "books", dirty: true }, true, { type: "show", view: "guide" }, [true]],
    ["leaving a clean entry asks with a clean flag", { view: "books", dirty: false }, false, null, [false]],
    ["leaving another view never asks", { view: "history", dirty: true }, false, { type: "show", view: "guide" }, []],
  ] as const)("%s", async (_label, from, answer, expected, asked) => {
    const confirm = vi.fn(async (_dirty: boolean) => answer);
    expect(await navigation(state(from), "guide", confirm)).toEqual(expected);
    expect(confirm.mock.calls.map(([dirty]) => dirty)).toEqual(asked);
  });

  test("showing a view clears the edits flag and the open request but keeps each entry's job", () => {
    const before = state({ view: "tibetan", dirty: true, openJobId: "job_a", lastJobByEntry: { tibetan: "job_t" } });
    expect(shellReducer(before, { type: "show", view: "books" })).toEqual({
      ...before,
      view: "books",
      dirty: false,
      openJobId: null,
    });
  });
});

describe("opening a job from another view", () => {
  test("goes to the entry of the job's mode with the page, after the guard", async () => {
    const confirm = vi.fn(async () => true);
    const action = await openRequest(state({ view: "history", dirty: true }), "job_b", "books", 4, confirm);
    expect(confirm).toHaveBeenCalledWith(true);
    expect(action).toEqual({ type: "open", jobId: "job_b", mode: "books", page: 4 });
    const after = shellReducer(state({ view: "history", dirty: true, lastJobByEntry: { books: "job_old" } }), action!);
    expect(after).toMatchObject({ view: "books", dirty: false, openJobId: "job_b", openPage: 4 });
    expect(entryJobId(after, "books")).toBe("job_b");
  });

  test("a refusal keeps everything", async () => {
    expect(await openRequest(state({ dirty: true }), "job_b", "tibetan", null, async () => false)).toBeNull();
  });

  test("the entry reports the job and consumes the request; the entry shows that job on return", () => {
    let s = shellReducer(state({ view: "history" }), { type: "open", jobId: "job_b", mode: "books", page: null });
    s = shellReducer(s, { type: "jobId", jobId: "job_b" });
    s = shellReducer(s, { type: "consume" });
    s = shellReducer(s, { type: "show", view: "tibetan" });
    expect(entryJobId(s, "books")).toBe("job_b");
    expect(entryJobId(s, "tibetan")).toBeNull();
  });

  test("an entry reporting no job forgets its job; other views cannot set one", () => {
    let s = state({ view: "tibetan", lastJobByEntry: { tibetan: "job_t", books: "job_b" } });
    s = shellReducer(s, { type: "jobId", jobId: null });
    expect(s.lastJobByEntry).toEqual({ books: "job_b" });
    const guide = state({ view: "guide" });
    expect(shellReducer(guide, { type: "jobId", jobId: "job_x" })).toBe(guide);
  });
});

describe("files given to the program", () => {
  test.each([
    ["the woodblock entry shown takes them", "tibetan", "tibetan"],
    ["the book entry shown takes them", "books", "books"],
    ["from the history they go to the woodblock entry", "history", "tibetan"],
    ["from the settings they go to the woodblock entry", "settings", "tibetan"],
  ] as const)("%s", (_label, view, entry) => {
    expect(filesEntry(state({ view }))).toBe(entry);
    const after = shellReducer(state({ view, openJobId: "job_x", openPage: 2 }), { type: "files", paths: ["/a.pdf"] });
    expect(after).toMatchObject({ view: entry, openJobId: null, openPage: null, openFiles: { paths: ["/a.pdf"] } });
  });

  test("unsaved edits are asked about first; a refusal adds nothing; no files ask nothing", async () => {
    const confirm = vi.fn(async (_dirty: boolean) => false);
    expect(await filesRequest(state({ view: "books", dirty: true }), ["/a.pdf"], confirm)).toBeNull();
    expect(confirm.mock.calls).toEqual([[true]]);
    expect(await filesRequest(state({}), [], confirm)).toBeNull();
    expect(confirm).toHaveBeenCalledTimes(1);
    const action = await filesRequest(state({ view: "books", dirty: true }), ["/a.pdf", "/b.png"], async () => true);
    expect(action).toEqual({ type: "files", paths: ["/a.pdf", "/b.png"] });
    expect(shellReducer(state({ view: "books", dirty: true }), action!).dirty).toBe(false);
  });

  test("each request is a new object until the entry has taken it", () => {
    const first = shellReducer(state({}), { type: "files", paths: ["/a.pdf"] });
    const second = shellReducer(first, { type: "files", paths: ["/a.pdf"] });
    expect(second.openFiles).not.toBe(first.openFiles);
    expect(shellReducer(second, { type: "filesTaken" }).openFiles).toBeNull();
    const idle = state({});
    expect(shellReducer(idle, { type: "filesTaken" })).toBe(idle);
  });
});

describe("engine connection", () => {
  test("loading, then ok; a failure shows its text; reconnecting goes back to loading", async () => {
    const seen: EngineConnection[] = [];
    let ping = () => Promise.resolve<unknown>({ ok: true });
    const probe = createEngineProbe(
      { ping: () => ping(), status: async () => ({}) },
      { onConnection: (c) => seen.push(c), onStatus: () => {} },
    );
    await probe.connect();
    ping = () => Promise.reject(new Error("OCR 引擎响应超时"));
    await probe.connect();
    expect(seen).toEqual([
      { state: "loading" },
      { state: "ok" },
      { state: "loading" },
      { state: "error", message: "OCR 引擎响应超时" },
    ]);
  });

  test("a late answer of an earlier attempt does not overwrite the newer one", async () => {
    const seen: EngineConnection[] = [];
    const first = deferred<unknown>();
    const pings = [first.promise, Promise.resolve({})];
    const probe = createEngineProbe(
      { ping: () => pings.shift()!, status: async () => ({}) },
      { onConnection: (c) => seen.push(c), onStatus: () => {} },
    );
    const one = probe.connect();
    await probe.connect();
    first.reject(new Error("stale"));
    await one;
    expect(seen.at(-1)).toEqual({ state: "ok" });
    expect(seen.some((c) => c.state === "error")).toBe(false);
  });

  test("a check follows an engine that died and came back, without going through loading", async () => {
    const seen: EngineConnection[] = [];
    const maps: unknown[] = [];
    let ping = () => Promise.resolve<unknown>({});
    let shown: EngineConnection = { state: "loading" };
    const probe = createEngineProbe(
      { ping: () => ping(), status: async () => ({ checked: seen.length }) },
      {
        onConnection: (c) => {
          shown = c;
          seen.push(c);
        },
        onStatus: (m) => maps.push(m),
      },
    );
    await probe.connect();
    await probe.check(shown);
    ping = () => Promise.reject(new Error("OCR 引擎进程已退出"));
    await probe.check(shown);
    await probe.check(shown);
    ping = () => Promise.resolve({});
    await probe.check(shown);
    expect(seen).toEqual([
      { state: "loading" },
      { state: "ok" },
      { state: "error", message: "OCR 引擎进程已退出" },
      { state: "ok" },
    ]);
    // The map is asked for again when the engine is back.
    expect(maps).toHaveLength(2);
  });

  test("a reconnect made while a check waits wins over the check's answer", async () => {
    const seen: EngineConnection[] = [];
    const slow = deferred<unknown>();
    const pings = [Promise.resolve({}), slow.promise, Promise.resolve({})];
    const probe = createEngineProbe(
      { ping: () => pings.shift()!, status: async () => ({}) },
      { onConnection: (c) => seen.push(c), onStatus: () => {} },
    );
    await probe.connect();
    const check = probe.check({ state: "ok" });
    await probe.connect();
    slow.reject(new Error("stale"));
    await check;
    expect(seen.at(-1)).toEqual({ state: "ok" });
    expect(seen.some((c) => c.state === "error")).toBe(false);
  });

  test("a failed status call keeps the previous map", async () => {
    const maps: unknown[] = [];
    let status = () => Promise.resolve<unknown>({ paddle: { available: false } });
    const probe = createEngineProbe({ ping: async () => ({}), status: () => status() }, { onConnection: () => {}, onStatus: (m) => maps.push(m) });
    await probe.connect();
    status = () => Promise.reject(new Error("x"));
    await probe.connect();
    expect(maps).toEqual([{ paddle: { available: false } }]);
  });
});

describe("status banner lines", () => {
  test.each<[string, unknown, string[]]>([
    ["local is never listed", { local: { available: false, reason: "no" } }, []],
    ["an unavailable engine without reason", { local: { available: false }, paddle: { available: false } }, ["paddle：引擎不可用"]],
    ["the reason when given", { cloud: { available: false, reason: "未配置密钥" } }, ["cloud：未配置密钥"]],
    ["a blank reason counts as none", { cloud: { available: false, reason: "  " } }, ["cloud：引擎不可用"]],
    ["available engines are not listed", { a: { available: true }, b: { available: "yes" } }, ["b：引擎不可用"]],
    ["entries of another shape count as unavailable", { a: null, b: 3, c: { reason: 7 } }, ["a：引擎不可用", "b：引擎不可用", "c：引擎不可用"]],
    ["the map's order", { z: {}, a: {} }, ["z：引擎不可用", "a：引擎不可用"]],
    ["no map", null, []],
    ["a list is no map", [{ available: false }], []],
  ])("%s", (_label, status, lines) => {
    expect(engineStatusLines(status, "引擎不可用")).toEqual(lines);
  });
});
