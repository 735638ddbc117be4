import { afterEach, describe, expect, test, vi } from "vitest";
import {
  confirmDialog,
  invokeCommand,
  listen,
  openDialog,
  openUrl,
  saveDialog,
  selectAdapter,
  setBridgeAdapter,
  unlisten,
  type BridgeEnvironment,
} from "../src/bridge/bridge";
import { createHttpAdapter, parseEventData, tokenFromLocation, type FetchLike } from "../src/bridge/httpAdapter";
import { NO_HOST_MESSAGE } from "../src/bridge/protocol";
import { recordingAdapter } from "./fakeAdapter";

afterEach(() => setBridgeAdapter(undefined));

const origin = "http://127.0.0.1:40123";

function location(search = "", hash = "") {
  return { origin, search, hash };
}

/** A fetch that records its calls and answers with the given status and body. */
function fakeFetch(status: number, body: string) {
  const calls: { url: string; init: Parameters<FetchLike>[1] }[] = [];
  const fetch: FetchLike = async (url, init) => {
    calls.push({ url, init });
    return { status, ok: status >= 200 && status < 300, text: async () => body };
  };
  return { fetch, calls };
}

describe("adapter selection", () => {
  test.each<[string, { withHandler: boolean; search?: string; hash?: string }, string]>([
    ["native handler present", { withHandler: true, search: "?token=abc" }, "native"],
    ["token in the query", { withHandler: false, search: "?token=abc" }, "http"],
    ["token in the fragment", { withHandler: false, hash: "#token=abc" }, "http"],
    ["empty token", { withHandler: false, search: "?token=" }, "none"],
    ["no token, no handler", { withHandler: false }, "none"],
  ])("%s gives the %s adapter", (_label, setup, expected) => {
    const env: BridgeEnvironment = {
      location: location(setup.search ?? "", setup.hash ?? ""),
      fetch: fakeFetch(200, "null").fetch,
    };
    if (setup.withHandler) env.webkit = { messageHandlers: { kelpa: { postMessage: async () => "null" } } };
    expect(selectAdapter(env).name).toBe(expected);
  });

  test("a handler under another name is not the host", () => {
    const env: BridgeEnvironment = { location: location(), webkit: { messageHandlers: { other: { postMessage: async () => "1" } } } };
    expect(selectAdapter(env).name).toBe("none");
  });

  test("the query token wins over the fragment", () => {
    expect(tokenFromLocation({ search: "?token=q", hash: "#token=f" })).toBe("q");
    expect(tokenFromLocation({ search: "?x=1", hash: "#a=b&token=f%2B1" })).toBe("f+1");
  });

  test("without a host every request fails with a clear text and nothing is answered in its place", async () => {
    const adapter = selectAdapter({ location: location() });
    await expect(adapter.request({ kind: "invoke", cmd: "app_info", args: {} })).rejects.toThrow(NO_HOST_MESSAGE);
    await expect(adapter.request({ kind: "dialog.confirm", message: "?" })).rejects.toThrow(NO_HOST_MESSAGE);
  });
});

describe("HTTP adapter", () => {
  test("posts the request with its token to /__bridge and reads the JSON answer", async () => {
    const { fetch, calls } = fakeFetch(200, '{"version":"0.1.9"}');
    const adapter = createHttpAdapter({ origin: origin + "/", token: "t0k", fetch });
    await expect(adapter.request({ kind: "invoke", cmd: "app_info", args: {} })).resolves.toEqual({ version: "0.1.9" });
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(`${origin}/__bridge`);
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json", "X-Kelpa-Token": "t0k" });
    expect(JSON.parse(calls[0].init.body)).toEqual({ kind: "invoke", cmd: "app_info", args: {} });
  });

  test.each([
    ["a JSON null", 200, "null", null],
    ["an empty 200", 200, "", null],
    ["a 204", 204, "", null],
    ["a string", 200, '"data:image/png;base64,AAAA"', "data:image/png;base64,AAAA"],
  ])("answers %s", async (_label, status, body, expected) => {
    const adapter = createHttpAdapter({ origin, token: "t", fetch: fakeFetch(status, body).fetch });
    await expect(adapter.request({ kind: "invoke", cmd: "x", args: {} })).resolves.toEqual(expected);
  });

  test.each([
    ["the error text of a refused call", 422, '{"error":"任务不存在"}', "任务不存在"],
    ["the error text of a refused token", 403, '{"error":"bad token"}', "bad token"],
    ["the status when the body has no error text", 500, "<html>boom</html>", "程序后端拒绝了请求（HTTP 500）"],
    ["the status when error is not a string", 400, '{"error":42}', "程序后端拒绝了请求（HTTP 400）"],
    ["a 200 that is not JSON", 200, "not json", "程序后端的应答不是 JSON：not json"],
  ])("fails with %s", async (_label, status, body, text) => {
    const adapter = createHttpAdapter({ origin, token: "t", fetch: fakeFetch(status, body).fetch });
    await expect(adapter.request({ kind: "invoke", cmd: "get_job", args: { id: "x" } })).rejects.toThrow(text);
  });

  test("a network failure names the back end", async () => {
    const fetch: FetchLike = async () => {
      throw new TypeError("Failed to fetch");
    };
    const adapter = createHttpAdapter({ origin, token: "t", fetch });
    await expect(adapter.request({ kind: "invoke", cmd: "x", args: {} })).rejects.toThrow("无法连接程序后端：Failed to fetch");
  });

  test("events come from /__events with the token and reach their listeners", () => {
    const opened: string[] = [];
    const source = { onmessage: null as ((event: { data: unknown }) => void) | null, close: vi.fn() };
    const adapter = createHttpAdapter({
      origin,
      token: "a b",
      fetch: fakeFetch(200, "null").fetch,
      openEvents: (url) => {
        opened.push(url);
        return source;
      },
    });
    setBridgeAdapter(adapter);
    const progress = vi.fn();
    listen("update-progress", progress);
    expect(opened).toEqual([`${origin}/__events?token=a%20b`]);

    source.onmessage?.({ data: '{"name":"update-progress","payload":{"hint":"正在下载…","percent":12}}' });
    source.onmessage?.({ data: "{broken" });
    source.onmessage?.({ data: '{"name":"other","payload":1}' });
    expect(progress).toHaveBeenCalledTimes(1);
    expect(progress).toHaveBeenCalledWith({ hint: "正在下载…", percent: 12 });

    // A second listener reuses the open stream.
    listen("drag-drop", () => {});
    expect(opened).toHaveLength(1);
  });

  test.each([
    ['{"name":"drag-drop","payload":{"paths":["/a"],"x":1,"y":2}}', { name: "drag-drop", payload: { paths: ["/a"], x: 1, y: 2 } }],
    ['{"name":"ping"}', { name: "ping", payload: null }],
    ['{"payload":{}}', undefined],
    ["[1,2]", undefined],
    ["", undefined],
  ])("SSE data %j reads as %j", (data, expected) => {
    expect(parseEventData(data)).toEqual(expected);
  });
});

describe("native adapter", () => {
  function nativeHost(postMessage: (message: string) => Promise<unknown>) {
    const env: BridgeEnvironment = { location: location(), webkit: { messageHandlers: { kelpa: { postMessage } } } };
    return { env, adapter: selectAdapter(env) };
  }

  test("posts the request as JSON text and parses the JSON text answer", async () => {
    const posted: string[] = [];
    const { adapter } = nativeHost(async (message) => {
      posted.push(message);
      return '{"locale":"bo"}';
    });
    await expect(adapter.request({ kind: "clipboard.writeText", text: "ཀ\n" })).resolves.toEqual({ locale: "bo" });
    expect(posted).toHaveLength(1);
    expect(typeof posted[0]).toBe("string");
    expect(JSON.parse(posted[0])).toEqual({ kind: "clipboard.writeText", text: "ཀ\n" });
  });

  test.each([
    ["a rejection with an Error", () => Promise.reject(new Error("任务不存在")), "任务不存在"],
    ["a rejection with a string", () => Promise.reject("书籍不存在"), "书籍不存在"],
    ["an answer that is not text", () => Promise.resolve({ ok: true }), "程序后端的应答格式不对"],
    ["text that is not JSON", () => Promise.resolve("{oops"), "程序后端的应答不是 JSON：{oops"],
  ])("fails on %s", async (_label, reply, text) => {
    const { adapter } = nativeHost(reply as () => Promise<unknown>);
    await expect(adapter.request({ kind: "invoke", cmd: "get_job", args: { id: "x" } })).rejects.toThrow(text);
  });

  test("the event entry point exists before anyone listens and delivers once someone does", () => {
    const { env, adapter } = nativeHost(async () => "null");
    expect(() => env.__kelpaEvent?.("update-progress", { hint: "a", percent: 1 })).not.toThrow();

    setBridgeAdapter(adapter);
    const handler = vi.fn();
    const stop = listen("update-progress", handler);
    env.__kelpaEvent?.("update-progress", { hint: "b", percent: 50 });
    env.__kelpaEvent?.(42, {});
    stop();
    env.__kelpaEvent?.("update-progress", { hint: "c", percent: 99 });
    expect(handler.mock.calls).toEqual([[{ hint: "b", percent: 50 }]]);
  });
});

describe("page-side helpers", () => {
  test("a listener that throws does not keep the event from the others, and unlisten removes one", () => {
    const host = recordingAdapter();
    setBridgeAdapter(host.adapter);
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const broken = vi.fn(() => {
      throw new Error("listener fault");
    });
    const healthy = vi.fn();
    listen("drag-drop", broken);
    listen("drag-drop", healthy);
    host.emit("drag-drop", { paths: [], x: 0, y: 0 });
    unlisten("drag-drop", healthy);
    host.emit("drag-drop", { paths: [], x: 0, y: 0 });
    expect(broken).toHaveBeenCalledTimes(2);
    expect(healthy).toHaveBeenCalledTimes(1);
    expect(host.subscriptions()).toBe(1);
    quiet.mockRestore();
  });

  test("invokeCommand sends an empty object for commands without arguments", async () => {
    const host = recordingAdapter(() => ({ ok: 1 }));
    setBridgeAdapter(host.adapter);
    await expect(invokeCommand("engine_ping")).resolves.toEqual({ ok: 1 });
    expect(host.requests).toEqual([{ kind: "invoke", cmd: "engine_ping", args: {} }]);
  });

  test.each([
    [null, null],
    ["/a.pdf", "/a.pdf"],
    [["/a.pdf", "/b.png"], ["/a.pdf", "/b.png"]],
  ])("openDialog passes %j on", async (answer, expected) => {
    setBridgeAdapter(recordingAdapter(() => answer).adapter);
    await expect(openDialog({ multiple: true })).resolves.toEqual(expected);
  });

  test.each([[42], [{ path: "/a" }], [["/a", 1]]])("openDialog refuses the malformed answer %j", async (answer) => {
    setBridgeAdapter(recordingAdapter(() => answer).adapter);
    await expect(openDialog()).rejects.toThrow("程序后端的应答格式不对");
  });

  test("saveDialog refuses a list", async () => {
    setBridgeAdapter(recordingAdapter(() => ["/a", "/b"]).adapter);
    await expect(saveDialog({ defaultPath: "a.docx" })).rejects.toThrow("程序后端的应答格式不对");
  });

  test.each([
    [true, true],
    [false, false],
    ["Ok", false],
    [null, false],
  ])("confirmDialog answering %j means %j", async (answer, expected) => {
    setBridgeAdapter(recordingAdapter(() => answer).adapter);
    await expect(confirmDialog("确定？")).resolves.toBe(expected);
  });

  test("openUrl sends web and mail addresses and refuses others without asking the host", async () => {
    const host = recordingAdapter();
    setBridgeAdapter(host.adapter);
    await openUrl("https://example.org/a");
    await openUrl("mailto:a@example.org");
    await expect(openUrl("ftp://example.org/")).rejects.toThrow("不能打开这个地址");
    await expect(openUrl("javascript:alert(1)")).rejects.toThrow("不能打开这个地址");
    expect(host.requests).toEqual([
      { kind: "opener.open", target: "https://example.org/a" },
      { kind: "opener.open", target: "mailto:a@example.org" },
    ]);
  });
});
