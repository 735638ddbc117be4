// The page's bridge in a real browser: commands through the loopback transport, the token, and the
// desktop double answering the page's file dialog.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NO_HOST_TEXT, eventually, openApp, shows } from "../lib/app.js";

test("through the page, get_job with an unknown id rejects with 任务不存在", async (t) => {
  const app = await openApp(t, { name: "bridge-get-job" });
  await shows(app.page.getByRole("main").getByRole("heading", { name: "木刻版（经版）" }));
  const ids = ["job_00000000000000000000000000000000", "job_0123456789abcdef0123456789abcdef"];
  for (const id of ids) {
    const answer = await app.bridgeFromPage({ kind: "invoke", cmd: "get_job", args: { id } });
    assert.equal(answer.status, 422, `get_job ${id}`);
    assert.deepEqual(JSON.parse(answer.body), { error: "任务不存在" }, `get_job ${id}`);
  }
  // A command that answers still comes through whole.
  const info = await app.bridgeFromPage({ kind: "invoke", cmd: "list_jobs", args: {} });
  assert.equal(info.status, 200);
  assert.deepEqual(JSON.parse(info.body), []);
  await app.screenshot();
  app.assertNoFaults();
});

test("the host refuses requests without its token", async (t) => {
  const app = await openApp(t, { name: "bridge-token" });
  const { page, host } = app;
  await shows(page.getByRole("banner").getByText("引擎已连接", { exact: true }));

  const request = { kind: "invoke", cmd: "app_info", args: {} };
  for (const token of [null, "", "0".repeat(64), host.token.slice(0, -1), host.token.toUpperCase()]) {
    const answer = await app.bridgeFromPage(request, { token });
    assert.equal(answer.status, 403, `token ${JSON.stringify(token)}`);
    assert.equal(typeof JSON.parse(answer.body).error, "string");
  }
  const events = await page.evaluate(async () => (await fetch("/__events?token=wrong")).status);
  assert.equal(events, 403);
  assert.equal((await app.bridgeFromPage(request)).status, 200);

  // The test double's own endpoints are guarded the same way.
  for (const [method, path] of [
    ["POST", "/__test/answers"],
    ["GET", "/__test/calls"],
    ["POST", "/__test/event"],
    ["POST", "/__test/reset"],
  ]) {
    const answer = await host.fetch(path, { method, token: null, body: method === "POST" ? {} : undefined });
    assert.equal(answer.status, 403, `${method} ${path}`);
  }
  await app.screenshot();
  app.assertNoFaults();
});

test("a page with a wrong token or none gets no back end", async (t) => {
  const cases = [
    // The page's own transport refuses to guess a host: every request fails with its fixed text.
    { name: "no-token", address: (host) => `${host.origin}/`, detail: NO_HOST_TEXT },
    // The host answers 403 and the page shows the host's text.
    { name: "wrong-token", address: (host) => `${host.origin}/?token=${"f".repeat(64)}`, detail: "missing or wrong token" },
  ];
  for (const { name, address, detail } of cases) {
    await t.test(name, async (t) => {
      const app = await openApp(t, { name: `bridge-${name}`, address });
      const { page } = app;
      await shows(page.getByRole("banner").getByText("引擎未连接", { exact: true }));
      const banner = await shows(page.getByRole("region", { name: "引擎未连接" }));
      await shows(banner.getByText(detail, { exact: true }));
      await app.screenshot();
      app.assertNoFaults();
    });
  }
});

test("选择文件 asks the desktop's open dialog and hands the chosen files on", async (t) => {
  const app = await openApp(t, { name: "bridge-dialog" });
  const { page, host } = app;
  const choose = await shows(page.getByRole("main").getByRole("button", { name: "选择文件" }));

  const cases = [
    { answer: null, toast: null },
    { answer: "/data/scans/page-1.png", toast: "已选择 1 个文件；识别入口尚未接入" },
    { answer: ["/data/scans/a.pdf", "/data/scans/b.tif", "/data/scans/c.jpg"], toast: "已选择 3 个文件；识别入口尚未接入" },
  ];
  for (const { answer, toast } of cases) {
    assert.equal((await host.fetch("/__test/reset", { method: "POST" })).status, 204);
    assert.equal((await host.queueAnswers({ kind: "dialog.open", result: answer })).status, 204);
    await choose.click();
    const calls = await eventually(async () => {
      const recorded = await host.calls();
      return recorded.length > 0 && recorded;
    });
    assert.deepEqual(calls, [
      {
        kind: "dialog.open",
        options: {
          multiple: true,
          directory: false,
          filters: [{ name: "文档与图片", extensions: ["pdf", "jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"] }],
        },
      },
    ]);
    if (toast) {
      await shows(page.getByRole("status").getByText(toast, { exact: true }));
    } else {
      // A cancelled dialog does nothing: no toast appears.
      await page.waitForTimeout(300);
      assert.equal(await page.getByRole("status").count(), 0);
    }
  }
  await app.screenshot();
  app.assertNoFaults();
});
