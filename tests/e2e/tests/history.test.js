// The job history with the real back end: jobs submitted through the back end are listed newest first,
// searched, paged and followed while they are recognised; retry and delete go through the back end,
// delete only after the native question; "查看" opens the job in the entry of its mode.
import assert from "node:assert/strict";
import { copyFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows } from "../lib/app.js";
import { invokeOk } from "../lib/bridge.js";
import { generatedInputs } from "../lib/inputs.js";

const RECOGNITION_MS = 120_000;
/** Fifteen blank scans, a book page and a two-page woodblock PDF: 17 jobs, two pages of 15. */
const BLANK_SCANS = 15;

async function makeInputs(t) {
  const dir = await generatedInputs(t, "make_main_road_inputs.py", "kelpa-e2e-history-");
  const scans = [];
  for (let i = 1; i <= BLANK_SCANS; i++) {
    const path = join(dir, `scan-${String(i).padStart(2, "0")}.png`);
    await copyFile(join(dir, "blank.png"), path);
    scans.push(path);
  }
  return { pdf: join(dir, "pecha.pdf"), book: join(dir, "book.png"), scans };
}

/** The table's rows as the page draws them: name, entry, file kind, state word, created time. */
function tableRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".history-table tbody tr.history-row")].map((row) => {
      const cells = [...row.querySelectorAll("td")].map((cell) => cell.innerText.trim());
      const name = row.querySelector(".history-name").innerText.trim();
      return { name, entry: cells[1], kind: cells[2], state: cells[3], pages: cells[4], created: cells[5] };
    }),
  );
}

/** Submits one file and waits until the back end has finished it. */
async function submitAndSettle(host, path, mode) {
  const job = await invokeOk(host, "submit_job", { args: { path, name: null, mode } });
  await eventually(async () => (await invokeOk(host, "get_job", { id: job.id })).state === "done", {
    timeout: RECOGNITION_MS,
    what: `${path} to be recognised`,
  });
  return job;
}

const row = (page, name) => page.locator(".history-table tbody tr.history-row", { has: page.getByText(name, { exact: true }) });

test("the history lists, searches, pages, follows, retries, deletes and opens jobs", { timeout: 300_000 }, async (t) => {
  const inputs = await makeInputs(t);
  const app = await openApp(t, { name: "history" });
  const { page, host } = app;

  await t.test("with no jobs the history says so and shows how to start", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "历史", exact: true }).click();
    await shows(page.getByRole("heading", { name: "历史记录" }));
    await shows(page.getByText("还没有识别记录"));
    await shows(page.getByText("从「木刻版」或「藏文书籍」上传文件开始"));
    await shows(page.getByText("0 个任务"));
    await app.screenshot("empty");
  });

  await t.test("submitted jobs are listed newest first, 15 to a page", async () => {
    // One at a time, each recognised before the next, so every job is done when the page reads the
    // list; the woodblock PDF and the book page are a second older than the scans.
    await submitAndSettle(host, inputs.pdf, "tibetan");
    await submitAndSettle(host, inputs.book, "books");
    await new Promise((done) => setTimeout(done, 1100));
    for (const scan of inputs.scans) await submitAndSettle(host, scan, "tibetan");
    const listed = await invokeOk(host, "list_jobs");
    assert.equal(listed.length, 17);

    await page.getByRole("button", { name: "刷新" }).click();
    await shows(page.getByText("17 个任务"));
    await shows(page.getByText("第 1–15 条，共 17 条"));
    await shows(page.getByText("1 / 2", { exact: true }));
    let rows = await tableRows(page);
    assert.deepEqual(
      rows.map((r) => r.name),
      listed.slice(0, 15).map((job) => job.name),
      "the first page holds the back end's order, newest first",
    );
    assert.ok(rows.every((r) => r.name.startsWith("scan-") && r.state === "已完成" && r.entry === "木刻版" && r.kind === "图片"));
    // The stored UTC time, readable: "2024-05-01T08:30:00Z" is shown as "2024-05-01 08:30:00".
    assert.equal(rows[0].created, listed[0].createdAt.replace("T", " ").replace("Z", ""));
    assert.match(rows[0].created, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(await page.getByRole("button", { name: "上一页" }).isDisabled(), true);
    await app.screenshot("list");

    await page.getByRole("button", { name: "下一页" }).click();
    await shows(page.getByText("第 16–17 条，共 17 条"));
    await shows(page.getByText("2 / 2", { exact: true }));
    assert.equal(await page.getByRole("button", { name: "下一页" }).isDisabled(), true);
    rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r.name), ["book.png", "pecha.pdf"]);
    assert.deepEqual([rows[0].entry, rows[0].kind], ["藏文书籍", "图片"]);
    assert.deepEqual([rows[1].entry, rows[1].kind, rows[1].pages.split(/\s+/).at(-1)], ["木刻版", "PDF", "2/2"]);

    // All on one page: no footer.
    await page.getByRole("combobox", { name: "每页条数" }).selectOption({ label: "全部显示" });
    await eventually(async () => (await tableRows(page)).length === 17, { what: "17 rows on one page" });
    assert.equal(await page.getByText(/条，共 17 条/).count(), 0);
  });

  await t.test("the search ignores letter case and surrounding blanks, and starts at the first page", async () => {
    await page.getByRole("combobox", { name: "每页条数" }).selectOption({ label: "每页 15 条" });
    await page.getByRole("button", { name: "下一页" }).click();
    await shows(page.getByText("2 / 2", { exact: true }));
    await page.getByRole("searchbox", { name: "搜索文件名" }).fill("  PECHA ");
    await shows(page.getByText("1 个任务"));
    assert.deepEqual((await tableRows(page)).map((r) => r.name), ["pecha.pdf"]);
    await page.getByRole("searchbox", { name: "搜索文件名" }).fill("scan-1");
    await shows(page.getByText("6 个任务"));
    await app.screenshot("search");
    await page.getByRole("searchbox", { name: "搜索文件名" }).fill("nothing-like-this");
    await shows(page.getByText("没有匹配的记录"));
    await shows(page.getByText("0 个任务"));
    assert.equal(await page.getByText("还没有识别记录").count(), 0);
    await page.getByRole("searchbox", { name: "搜索文件名" }).fill("");
  });

  await t.test("delete asks first: declined keeps the job, confirmed removes it in the back end", async () => {
    await page.getByRole("button", { name: "下一页" }).click();
    const target = row(page, "pecha.pdf");
    await host.queueAnswers({ kind: "dialog.confirm", result: false });
    await target.getByRole("button", { name: "删除" }).click();
    await eventually(async () => (await host.calls()).some((call) => call.kind === "dialog.confirm"), { what: "the question" });
    const asked = (await host.calls()).filter((call) => call.kind === "dialog.confirm");
    assert.equal(asked.at(-1).message, "删除「pecha.pdf」及其所有结果？");
    await new Promise((done) => setTimeout(done, 300));
    assert.ok((await invokeOk(host, "list_jobs")).some((job) => job.name === "pecha.pdf"));
    assert.equal(await target.count(), 1);

    await host.queueAnswers({ kind: "dialog.confirm", result: true });
    await target.getByRole("button", { name: "删除" }).click();
    await shows(page.locator(".toast", { hasText: "已删除" }));
    await shows(page.getByText("16 个任务"));
    assert.ok(!(await invokeOk(host, "list_jobs")).some((job) => job.name === "pecha.pdf"));
    await shows(page.getByText("第 16–16 条，共 16 条"));
  });

  await t.test("retry puts a finished job back in the queue and the list follows it without a click", async () => {
    const target = row(page, "book.png");
    await target.getByRole("button", { name: "重试" }).click();
    await shows(page.locator(".toast", { hasText: "已重新排队" }));
    // The reload after the action shows the job queued or running; the two-second poll then brings it home.
    await shows(target.locator(".badge", { hasText: /排队中|识别中/ }));
    await shows(target.getByRole("button", { name: "取消" }));
    await shows(target.locator(".badge", { hasText: "已完成" }));
    assert.equal((await invokeOk(host, "list_jobs")).find((job) => job.name === "book.png").state, "done");
    app.assertNoFaults();
  });

  await t.test("查看 opens the job in the entry of its mode", async () => {
    await row(page, "book.png").getByRole("button", { name: "查看" }).click();
    await shows(page.locator(".bench-filename", { hasText: "book.png" }));
    await shows(page.locator(".sidebar-link.active", { hasText: "藏文书籍" }));
    assert.equal(await page.getByRole("heading", { name: "历史记录" }).count(), 0);
    await app.screenshot("opened");
    app.assertNoFaults();
  });
});
