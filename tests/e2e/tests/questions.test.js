// Nothing the user made is replaced or removed without a question that says what will be lost: a
// retry that would recognise pages corrected by hand again, a deletion that takes a file out of books
// and entries out of their tables of contents, an export whose table of contents points past the
// book's last page. Against the real back end and engine.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows, stepsOf } from "../lib/app.js";
import { getJob, invokeOk } from "../lib/bridge.js";
import { generatedInputs } from "../lib/inputs.js";

const RECOGNITION_MS = 120_000;
const CORRECTED = "ཀ་ཁ་ག་ང་ལག་བྲིས་ཞུས་དག";

async function settled(host, id) {
  return eventually(
    async () => {
      const job = await getJob(host, id);
      return job.state === "done" ? job : null;
    },
    { timeout: RECOGNITION_MS, what: `job ${id} recognised` },
  );
}

const historyRow = (page, name) => page.locator(".history-table tbody tr.history-row", { hasText: name });

test("questions before corrected pages, books' files and table-of-contents entries are thrown away", { timeout: 600_000 }, async (t) => {
  const inputs = await generatedInputs(t, "make_main_road_inputs.py", "kelpa-e2e-questions-");
  const app = await openApp(t, { name: "questions", viewport: { width: 1280, height: 860 } });
  const { page, host } = app;
  const step = stepsOf(t);

  let job;
  let recognised;
  await step("a two-page woodblock job is recognised and its first page corrected by hand", async () => {
    job = await invokeOk(host, "submit_job", { args: { path: join(inputs, "pecha.pdf"), name: null, mode: "tibetan" } });
    recognised = await settled(host, job.id);
    assert.equal(recognised.pages.length, 2);
    await invokeOk(host, "save_page_text", { id: job.id, page: 1, text: CORRECTED });
    const corrected = await getJob(host, job.id);
    assert.equal(corrected.pages[0].edited, true);
    assert.equal((await invokeOk(host, "list_jobs")).find((listed) => listed.id === job.id).editedPages, 1);
    await page.getByRole("navigation").getByRole("button", { name: "历史", exact: true }).click();
    await shows(historyRow(page, "pecha.pdf"));
  });

  const askRetry = async () => {
    await historyRow(page, "pecha.pdf").getByRole("button", { name: "重试" }).click();
    const dialog = await shows(page.getByRole("alertdialog", { name: "重试会重新识别手工校对过的页" }));
    assert.match(await dialog.innerText(), /「pecha\.pdf」有 1 页是手工校对过的（第 1 页）/);
    return dialog;
  };

  await step("retry asks, naming the corrected page; 取消 and Escape leave the job as it was", async () => {
    const before = await getJob(host, job.id);
    let dialog = await askRetry();
    await app.screenshot("retry-question");
    await dialog.getByRole("button", { name: "取消" }).click();
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    dialog = await askRetry();
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await new Promise((done) => setTimeout(done, 500));
    const after = await getJob(host, job.id);
    assert.equal(after.state, "done");
    assert.equal(after.updatedAt, before.updatedAt, "nothing was written");
    assert.equal(after.pages[0].text, CORRECTED);
  });

  await step("保留校对页 recognises the other page again and keeps the corrected one", async () => {
    const dialog = await askRetry();
    await dialog.getByRole("button", { name: "保留 1 页校对，只识别其余页" }).click();
    await shows(page.locator(".toast", { hasText: "已重新排队，手工校对的页保留" }));
    const done = await settled(host, job.id);
    assert.equal(done.pages[0].text, CORRECTED);
    assert.equal(done.pages[0].edited, true);
    assert.equal(done.pages[1].text, recognised.pages[1].text);
  });

  await step("全部重新识别 replaces the corrected text with the engine's again", async () => {
    const dialog = await askRetry();
    await dialog.getByRole("button", { name: "全部重新识别（替换 1 页校对）" }).click();
    await shows(page.locator(".toast", { hasText: /^已重新排队$/ }));
    await eventually(async () => (await getJob(host, job.id)).state !== "done" || (await getJob(host, job.id)).pages[0].text !== CORRECTED, {
      what: "the retry to start",
    });
    const done = await settled(host, job.id);
    assert.equal(done.pages[0].text, recognised.pages[0].text);
    assert.equal(done.pages[0].edited, undefined);
    // Nothing left to lose: the next retry asks nothing.
    await historyRow(page, "pecha.pdf").getByRole("button", { name: "重试" }).click();
    await shows(page.locator(".toast", { hasText: /^已重新排队$/ }));
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    await settled(host, job.id);
  });

  let book;
  await step("deleting a job that a book holds names the book and the entries its table of contents loses", async () => {
    const other = await invokeOk(host, "submit_job", { args: { path: join(inputs, "book.png"), name: null, mode: "tibetan" } });
    await settled(host, other.id);
    book = await invokeOk(host, "create_book", { title: "问答之书", mode: "tibetan" });
    // book.png is page 1, pecha.pdf pages 2 and 3.
    await invokeOk(host, "attach_jobs", { id: book.id, jobIds: [other.id, job.id] });
    const toc = [
      { title: "序", level: 1, pageNumber: 1 },
      { title: "第一品", level: 1, pageNumber: 2 },
      { title: "第二品", level: 2, pageNumber: 3 },
    ];
    await invokeOk(host, "save_book_toc", { id: book.id, toc });

    await host.queueAnswers({ kind: "dialog.confirm", result: false });
    await historyRow(page, "pecha.pdf").getByRole("button", { name: "删除" }).click();
    await eventually(async () => (await host.calls()).some((call) => call.kind === "dialog.confirm"), { what: "the question" });
    const asked = (await host.calls()).filter((call) => call.kind === "dialog.confirm").at(-1);
    assert.equal(
      asked.message,
      "删除「pecha.pdf」及其所有结果？\n它在 1 本书中，会从书中移出：\n" +
        "· 《问答之书》：目录会失去 2 条：「第一品」（第 2 页）、「第二品」（第 3 页）",
    );
    await new Promise((done) => setTimeout(done, 300));
    assert.ok((await invokeOk(host, "list_jobs")).some((listed) => listed.id === job.id), "declined: the job stays");

    await host.queueAnswers({ kind: "dialog.confirm", result: true });
    await historyRow(page, "pecha.pdf").getByRole("button", { name: "删除" }).click();
    await shows(page.locator(".toast", { hasText: "已删除" }));
    const books = await invokeOk(host, "list_books", { includeArchived: true });
    const after = books.find((entry) => entry.id === book.id);
    assert.deepEqual(after.files.map((file) => file.jobId), [other.id]);
    // What the question named is what went: the entry of the file that stays keeps its page.
    assert.deepEqual(after.toc, [{ title: "序", level: 1, pageNumber: 1 }]);
  });

  await step("an export whose table of contents points past the last page says so before writing", async () => {
    await invokeOk(host, "save_book_toc", {
      id: book.id,
      toc: [
        { title: "序", level: 1, pageNumber: 1 },
        { title: "跋", level: 1, pageNumber: 7 },
      ],
    });
    await page.getByRole("navigation").getByRole("button", { name: "电子书", exact: true }).click();
    await page.getByRole("tab", { name: "多册书库" }).click();
    await page.getByRole("button", { name: /问答之书/ }).click();
    await shows(page.getByText("1. book.png"));
    const before = (await host.calls()).length;
    await host.queueAnswers({ kind: "dialog.confirm", result: false });
    await page.getByRole("button", { name: "导出整书" }).click();
    await eventually(async () => (await host.calls()).slice(before).some((call) => call.kind === "dialog.confirm"), { what: "the question" });
    const calls = (await host.calls()).slice(before);
    assert.equal(
      calls.find((call) => call.kind === "dialog.confirm").message,
      "目录中有 1 条指向书里没有的页（全书共 1 页）：「跋」（第 7 页）。\n导出的文件里不会有这些条目。仍要导出吗？取消后可在「目录」里改页码或删去它们。",
    );
    await new Promise((done) => setTimeout(done, 300));
    assert.equal((await host.calls()).slice(before).filter((call) => call.kind === "dialog.save").length, 0, "declined: no file is asked for");
    await app.screenshot("export-question");
  });

  app.assertNoFaults();
});
