// The test host's loopback protocol, spoken directly: what the page's transport relies on and what the
// browser tests rely on in the desktop double.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { startHost } from "../lib/host.js";

async function hostFor(t, name, options) {
  const host = await startHost(name, options);
  t.after(() => host.stop());
  return host;
}

test("requests that are not requests get 400, naming the fault", async (t) => {
  const host = await hostFor(t, "host-malformed");
  const cases = [
    { body: "not json", error: /not JSON/ },
    { body: [], error: /JSON object with a `kind`/ },
    { body: {}, error: /`kind`/ },
    { body: { kind: 5 }, error: /`kind`/ },
    { body: { kind: "dialog.print" }, error: /unknown request kind "dialog\.print"/ },
    { body: { kind: "invoke", args: {} }, error: /`cmd`/ },
    { body: { kind: "invoke", cmd: "app_info" }, error: /`args`/ },
    { body: { kind: "invoke", cmd: "app_info", args: [] }, error: /`args` must be an object/ },
    { body: { kind: "invoke", cmd: 7, args: {} }, error: /`cmd` must be a text/ },
    { body: { kind: "dialog.open" }, error: /`options`/ },
    { body: { kind: "dialog.open", options: { multiple: "yes" } }, error: /`options\.multiple`/ },
    { body: { kind: "dialog.open", options: { defaultPath: null } }, error: /`options\.defaultPath`/ },
    { body: { kind: "dialog.save", options: { filters: [{ name: "PDF" }] } }, error: /`options\.filters\[0\]`/ },
    { body: { kind: "dialog.save", options: { filters: [{ name: "PDF", extensions: ["pdf", 1] }] } }, error: /`options\.filters\[0\]`/ },
    { body: { kind: "dialog.message" }, error: /`message`/ },
    { body: { kind: "dialog.message", message: "m", level: "fatal" }, error: /`level`/ },
    { body: { kind: "dialog.confirm", message: "m", title: 3 }, error: /`title`/ },
    { body: { kind: "clipboard.writeText", text: 1 }, error: /`text`/ },
    { body: { kind: "opener.open" }, error: /`target`/ },
  ];
  for (const { body, error } of cases) {
    const answer = await host.bridge(body);
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.match(answer.json.error, error, JSON.stringify(body));
  }
  // None of them reached the desktop double.
  assert.deepEqual(await host.calls(), []);
});

test("invoke answers the command's JSON, or 422 with its error text unchanged", async (t) => {
  const host = await hostFor(t, "host-invoke");
  const info = await host.invoke("app_info");
  assert.equal(info.status, 200);
  assert.equal(info.json.locale, "zh");
  assert.equal(info.json.dataDir, join(host.dataHome, "org.kelpa.ocr"));

  const failures = [
    { cmd: "get_job", args: { id: "job_00000000000000000000000000000000" }, error: "任务不存在" },
    { cmd: "no_such_command", args: {}, error: "command `no_such_command` not found" },
    { cmd: "set_locale", args: { locale: "fr" }, error: /`locale` of command `set_locale`/ },
    { cmd: "get_job", args: {}, error: /`id`/ },
  ];
  for (const { cmd, args, error } of failures) {
    const answer = await host.invoke(cmd, args);
    assert.equal(answer.status, 422, cmd);
    if (typeof error === "string") assert.equal(answer.json.error, error, cmd);
    else assert.match(answer.json.error, error, cmd);
  }
});

test("the desktop double: canned dialog answers in order, recorded requests, the opener's rule", async (t) => {
  const host = await hostFor(t, "host-double");

  // A malformed answer anywhere in a list queues none of the list.
  const badAnswers = [
    { kind: "dialog.confirm", result: "yes" },
    { kind: "dialog.save", result: ["/a", "/b"] },
    { kind: "dialog.open", result: [1] },
    { kind: "dialog.message", result: null },
    { kind: "dialog.open" },
    { kind: "dialog.open", result: null, error: "both" },
    { kind: "dialog.open", error: 5 },
  ];
  for (const bad of badAnswers) {
    const answer = await host.queueAnswers([{ kind: "dialog.confirm", result: true }, bad]);
    assert.equal(answer.status, 400, JSON.stringify(bad));
  }
  const unanswered = await host.bridge({ kind: "dialog.confirm", message: "继续？" });
  assert.equal(unanswered.status, 422);
  assert.match(unanswered.json.error, /no answer queued for "dialog\.confirm"/);

  assert.equal(
    (
      await host.queueAnswers([
        { kind: "dialog.confirm", result: false },
        { kind: "dialog.save", result: "/home/u/out.docx" },
        { kind: "dialog.confirm", result: true },
        { kind: "dialog.save", error: "对话框无法打开" },
      ])
    ).status,
    204,
  );
  const requests = [
    [{ kind: "dialog.confirm", message: "a" }, 200, false],
    [{ kind: "dialog.save", options: { defaultPath: "out.docx" } }, 200, "/home/u/out.docx"],
    [{ kind: "dialog.confirm", message: "b", title: "t" }, 200, true],
    [{ kind: "dialog.save", options: {} }, 422, { error: "对话框无法打开" }],
    [{ kind: "dialog.save", options: {} }, 422, null],
    [{ kind: "dialog.message", message: "完成", level: "warning" }, 200, null],
    [{ kind: "clipboard.writeText", text: "བཀྲ་ཤིས་བདེ་ལེགས།" }, 200, null],
  ];
  for (const [request, status, result] of requests) {
    const answer = await host.bridge(request);
    assert.equal(answer.status, status, JSON.stringify(request));
    if (result !== null) assert.deepEqual(answer.json, result, JSON.stringify(request));
  }

  const targets = [
    ["/home/u/exports/book.pdf", true],
    ["/", true],
    ["https://example.org/help", true],
    ["HTTP://example.org", true],
    ["mailto:someone@example.org", true],
    ["tel:+86-10-1234", true],
    ["exports/book.pdf", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["ftp://example.org", false],
    ["", false],
    [":no-scheme", false],
  ];
  for (const [target, accepted] of targets) {
    const answer = await host.bridge({ kind: "opener.open", target });
    assert.equal(answer.status, accepted ? 200 : 422, target);
    if (!accepted) assert.equal(answer.json.error, `拒绝打开：${target}`);
  }

  const calls = await host.calls();
  assert.deepEqual(
    calls,
    [
      { kind: "dialog.confirm", message: "继续？" },
      ...requests.map(([request]) => request),
      ...targets.map(([target]) => ({ kind: "opener.open", target })),
    ],
  );
  assert.equal((await host.fetch("/__test/reset", { method: "POST" })).status, 204);
  assert.deepEqual(await host.calls(), []);
});

/** Reads SSE messages of an open stream until `count` data messages arrived. */
async function readEvents(response, count) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  const events = [];
  while (events.length < count) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
    let end;
    while ((end = text.indexOf("\n\n")) >= 0) {
      const message = text.slice(0, end);
      text = text.slice(end + 2);
      const data = message.split("\n").filter((line) => line.startsWith("data: "));
      if (data.length) events.push(data.map((line) => line.slice(6)).join("\n"));
    }
  }
  await reader.cancel();
  return events;
}

test("events reach every open stream as one SSE data line each", async (t) => {
  const host = await hostFor(t, "host-events");
  const refused = await fetch(`${host.origin}/__events?token=wrong`);
  assert.equal(refused.status, 403);
  await refused.text();
  assert.equal((await host.pushEvent("update-progress", { hint: "", percent: 1 })).json.delivered, 0);

  const streams = [];
  for (let i = 0; i < 2; i++) {
    const response = await fetch(`${host.origin}/__events?token=${host.token}`);
    assert.equal(response.status, 200);
    assert.match(response.headers.get("content-type"), /^text\/event-stream/);
    streams.push(response);
  }
  // A stream counts once the host has taken its request.
  for (let tries = 0; (await host.pushEvent("warm-up", null)).json.delivered < 2; tries++) {
    assert.ok(tries < 50, "the streams never opened");
    await new Promise((done) => setTimeout(done, 100));
  }
  const sent = [
    { name: "update-progress", payload: { hint: "正在下载安装包…", percent: 42 } },
    { name: "drag-drop", payload: { paths: ["/data/a b.pdf", "/data/ཀ.png"], x: 10, y: 20.5 } },
  ];
  for (const { name, payload } of sent) assert.equal((await host.pushEvent(name, payload)).json.delivered, 2);
  for (const stream of streams) {
    const events = (await readEvents(stream, sent.length + 1)).map((data) => JSON.parse(data)).filter((event) => event.name !== "warm-up");
    assert.deepEqual(events, sent);
  }
  const malformed = await host.fetch("/__test/event", { method: "POST", body: { payload: 1 } });
  assert.equal(malformed.status, 400);
});

test("a new data directory restarts the host at the same address and token", async (t) => {
  const host = await hostFor(t, "host-restart");
  const chosen = join(host.dataHome, "chosen-data");
  // The command gets no answer: the process is replaced while the request waits.
  await assert.rejects(host.invoke("set_data_dir", { path: chosen }));
  const url = await host.listeningAgain(1);
  assert.equal(url, host.url);
  const info = await host.invoke("app_info");
  assert.equal(info.status, 200);
  assert.equal(info.json.dataDir, chosen);
  assert.equal(info.json.usingCustomDataDir, true);
  assert.equal((await host.fetch("/__bridge", { method: "POST", token: "x", body: {} })).status, 403);
});
