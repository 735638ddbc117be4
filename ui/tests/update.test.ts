import { describe, expect, test, vi } from "vitest";
import type { UpdateCheck } from "../src/api/types";
import type { UpdateProgressPayload } from "../src/bridge/protocol";
import { createUpdateController, initialUpdateState, type UpdateCalls, type UpdateState } from "../src/shell/updateState";

const newer: UpdateCheck = { current: "0.1.9", latest: "0.2.0", available: true, notes: null };

function harness(overrides: Partial<UpdateCalls> = {}) {
  let state: UpdateState = { ...initialUpdateState };
  const toasts: string[] = [];
  let progress: ((payload: UpdateProgressPayload) => void) | undefined;
  const stopListening = vi.fn();
  const calls: UpdateCalls = {
    checkUpdate: async () => newer,
    installUpdate: async () => "/tmp/kelpa-setup",
    cancelUpdate: async () => null,
    listenProgress: (handler) => {
      progress = handler;
      return stopListening;
    },
    ...overrides,
  };
  const controller = createUpdateController(calls, (change) => (state = { ...state, ...change }), (text) => toasts.push(text));
  return { controller, toasts, state: () => state, progress: (p: UpdateProgressPayload) => progress?.(p), stopListening };
}

function gate() {
  let open!: (value?: unknown) => void;
  let fail!: (error: unknown) => void;
  const promise = new Promise((resolve, reject) => {
    open = resolve;
    fail = reject;
  });
  return { promise, open, fail };
}

describe("installation", () => {
  test("progress events drive the hint; success ends at 100 percent installing, still marked updating", async () => {
    const download = gate();
    const h = harness({ installUpdate: () => download.promise });
    const running = h.controller.start();
    expect(h.state()).toMatchObject({ updating: true, updateHint: "正在下载…", updatePercent: 0 });
    h.progress({ hint: "正在下载 40%…", percent: 40 });
    expect(h.state()).toMatchObject({ updateHint: "正在下载 40%…", updatePercent: 40 });
    download.open();
    await running;
    expect(h.state()).toMatchObject({ updating: true, updateHint: "正在安装，完成后会重新打开。", updatePercent: 100 });
    expect(h.stopListening).toHaveBeenCalledTimes(1);
    expect(h.toasts).toEqual([]);
  });

  test("a second start while one runs changes nothing", async () => {
    const download = gate();
    const install = vi.fn(() => download.promise);
    const h = harness({ installUpdate: install });
    const first = h.controller.start();
    await h.controller.start();
    download.open();
    await first;
    expect(install).toHaveBeenCalledTimes(1);
  });

  test("a stopped download hides the footer without a toast", async () => {
    const h = harness({ installUpdate: async () => Promise.reject(new Error("已停止下载")) });
    await h.controller.start();
    expect(h.state().updating).toBe(false);
    expect(h.toasts).toEqual([]);
  });

  test("another failure is shown as it came and the installation can be started again", async () => {
    let attempts = 0;
    const h = harness({
      installUpdate: async () => {
        attempts++;
        throw new Error("安装包校验失败");
      },
    });
    await h.controller.start();
    await h.controller.start();
    expect(attempts).toBe(2);
    expect(h.toasts).toEqual(["安装包校验失败", "安装包校验失败"]);
    expect(h.stopListening).toHaveBeenCalledTimes(2);
  });

  test("a failure to listen does not stop the installation", async () => {
    const install = vi.fn(async () => "/tmp/x");
    const h = harness({
      installUpdate: install,
      listenProgress: () => {
        throw new Error("no events");
      },
    });
    await h.controller.start();
    expect(install).toHaveBeenCalled();
    expect(h.state().updatePercent).toBe(100);
  });
});

describe("checks", () => {
  test.each([
    [newer, "发现新版本 0.2.0"],
    [{ ...newer, latest: "0.1.9", available: false, newer: false }, "已是最新版本"],
    // A newer version for other systems only is not "up to date", and nothing is offered.
    [{ ...newer, available: false, newer: true }, "新版本 0.2.0 没有适用于这个系统的安装包"],
    [{ current: "0.1.9", latest: "", available: false, notes: "", newer: false, configured: false }, "这个版本没有配置更新服务器"],
  ])("a manual check stores the answer and says %#", async (answer, toast) => {
    const h = harness({ checkUpdate: async () => answer });
    await h.controller.check();
    expect(h.state()).toMatchObject({ update: answer, checking: false });
    expect(h.toasts).toEqual([toast]);
  });

  test("a failed manual check shows the error; the silent check shows nothing", async () => {
    const h = harness({ checkUpdate: async () => Promise.reject(new Error("更新清单返回 500")) });
    await h.controller.checkSilently();
    expect(h.toasts).toEqual([]);
    await h.controller.check();
    expect(h.toasts).toEqual(["更新清单返回 500"]);
    expect(h.state().checking).toBe(false);
  });

  test("no second check while one runs or while installing", async () => {
    const answer = gate();
    const check = vi.fn(() => answer.promise as Promise<UpdateCheck>);
    const h = harness({ checkUpdate: check, installUpdate: () => new Promise(() => {}) });
    const first = h.controller.check();
    await h.controller.check();
    answer.open(newer);
    await first;
    void h.controller.start();
    await h.controller.check();
    expect(check).toHaveBeenCalledTimes(1);
  });
});
