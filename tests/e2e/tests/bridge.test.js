// The page's bridge in a real browser: commands through the loopback transport, the token, and the
// desktop double answering the page's file dialog.
import assert from "node:assert/strict";
import { copyFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { test } from "node:test";
import { NO_HOST_TEXT, eventually, openApp, shows } from "../lib/app.js";
import { E2E_DIR } from "../lib/host.js";

const LOGO_PNG = resolve(E2E_DIR, "..", "..", "ui", "src", "assets", "logo.png");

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

const OPEN_OPTIONS = {
  multiple: true,
  directory: false,
  filters: [{ name: "文档与图片", extensions: ["pdf", "jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"] }],
};

/** The jobs the back end holds, as list_jobs answers. */
async function jobs(host) {
  const answer = await host.invoke("list_jobs");
  assert.equal(answer.status, 200);
  return answer.json;
}

test("选择文件 asks the desktop's open dialog; cancelling or a failing dialog submits nothing", async (t) => {
  const app = await openApp(t, { name: "bridge-dialog" });
  const { page, host } = app;
  const main = page.getByRole("main");
  const choose = await shows(main.getByRole("button", { name: "选择文件" }));

  const cases = [
    // Cancelled: nothing happens.
    { answer: { kind: "dialog.open", result: null }, toast: null },
    // The dialog itself failed: its text in a toast.
    { answer: { kind: "dialog.open", error: "文件对话框无法打开" }, toast: "文件对话框无法打开" },
  ];
  for (const { answer, toast } of cases) {
    assert.equal((await host.fetch("/__test/reset", { method: "POST" })).status, 204);
    assert.equal((await host.queueAnswers(answer)).status, 204);
    await choose.click();
    const calls = await eventually(async () => {
      const recorded = await host.calls();
      return recorded.length > 0 && recorded;
    }, { what: "the open dialog" });
    assert.deepEqual(calls, [{ kind: "dialog.open", options: OPEN_OPTIONS }]);
    if (toast) await shows(page.getByRole("status").getByText(toast, { exact: true }));
    await shows(choose);
  }
  assert.deepEqual(await jobs(host), []);
  await app.screenshot();
  app.assertNoFaults();
});

test("files chosen in the dialog or dropped on the window become jobs of the entry's mode", async (t) => {
  const app = await openApp(t, { name: "bridge-files" });
  const { page, host } = app;
  const main = page.getByRole("main");
  // A real image, so that the back end can read it.
  const folder = await mkdtemp(join(tmpdir(), "kelpa-e2e-files-"));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const chosen = join(folder, "folio 1.png");
  const dropped = join(folder, "书页-2.png");
  await copyFile(LOGO_PNG, chosen);
  await copyFile(LOGO_PNG, dropped);

  // A missing file is refused by the back end, and the entry names it.
  await host.queueAnswers({ kind: "dialog.open", result: [join(folder, "missing.png")] });
  await main.getByRole("button", { name: "选择文件" }).click();
  await shows(main.getByText(/^missing\.png：/));
  assert.deepEqual(await jobs(host), []);

  await host.queueAnswers({ kind: "dialog.open", result: [chosen] });
  await main.getByRole("button", { name: "选择文件" }).click();
  const [first] = await eventually(async () => {
    const all = await jobs(host);
    return all.length > 0 && all;
  }, { what: "the submitted job" });
  assert.equal(first.name, "folio 1.png");
  assert.equal(first.mode, "tibetan");
  // The entry now follows the job instead of offering its drop zone.
  await main.getByRole("button", { name: "选择文件" }).waitFor({ state: "detached" });
  await app.screenshot("chosen");

  // The host reports a drop on the window as a "drag-drop" event at the drop point.
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "藏文书籍（混合排版）" }).click();
  await shows(main.getByRole("heading", { name: "藏文书籍（混合排版）", level: 1 }));
  const zone = await (await shows(main.locator(".dropzone"))).boundingBox();
  const point = { x: zone.x + zone.width / 2, y: zone.y + zone.height / 2 };
  // A drop beside the drop zone is not for it.
  assert.ok((await host.pushEvent("drag-drop", { paths: [dropped], x: point.x, y: zone.y + zone.height + 40 })).json.delivered >= 1);
  await page.waitForTimeout(500);
  assert.equal((await jobs(host)).length, 1);
  assert.ok((await host.pushEvent("drag-drop", { paths: [dropped], ...point })).json.delivered >= 1);
  const second = await eventually(async () => (await jobs(host)).find((job) => job.name === "书页-2.png"), {
    what: "the dropped file's job",
  });
  assert.equal(second.mode, "books");
  await app.screenshot("dropped");
  app.assertNoFaults();
});

test("files given to the program are taken by the page and become jobs of the entry that fits", async (t) => {
  const app = await openApp(t, { name: "bridge-opened-files" });
  const { page, host } = app;
  const main = page.getByRole("main");
  const folder = await mkdtemp(join(tmpdir(), "kelpa-e2e-opened-"));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const opened = join(folder, "从命令行.png");
  const handed = join(folder, "handed over.png");
  await copyFile(LOGO_PNG, opened);
  await copyFile(LOGO_PNG, handed);

  // From the history the woodblock entry takes them, and shows itself with the new job.
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "历史" }).click();
  await shows(main.getByRole("heading", { name: "历史记录" }));
  await host.queueAnswers({ kind: "files.takeOpened", result: [opened] });
  assert.ok((await host.pushEvent("files-opened", { count: 1 })).json.delivered >= 1);
  const first = await eventually(async () => (await jobs(host)).find((job) => job.name === "从命令行.png"), {
    what: "the opened file's job",
  });
  assert.equal(first.mode, "tibetan");
  await shows(main.getByRole("heading", { name: "木刻版（经版）", level: 1 }).or(main.locator(".bench-result-head")));

  // The book entry shown takes the next ones.
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "藏文书籍（混合排版）" }).click();
  await shows(main.getByRole("heading", { name: "藏文书籍（混合排版）", level: 1 }));
  await host.queueAnswers({ kind: "files.takeOpened", result: [handed] });
  await host.pushEvent("files-opened", { count: 1 });
  const second = await eventually(async () => (await jobs(host)).find((job) => job.name === "handed over.png"), {
    what: "the handed-over file's job",
  });
  assert.equal(second.mode, "books");
  // Taking them is no desktop call the test double records.
  assert.deepEqual((await host.calls()).filter((call) => call.kind === "files.takeOpened"), []);
  assert.equal((await jobs(host)).length, 2);
  await app.screenshot();
  app.assertNoFaults();
});
