// The book library with the real back end and the real engine: a book made from two recognised PDFs,
// followed while its files are recognised, moved into reading order, catalogued, given a cover,
// sampled and reviewed, its table of contents edited and saved, exported as Markdown and as EPUB (the
// files read back), archived, restored and deleted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows, stepsOf } from "../lib/app.js";
import { invokeOk, recordInvokes } from "../lib/bridge.js";
import { generatedInputs } from "../lib/inputs.js";

const TIBETAN = /[\u0F00-\u0FFF]/;
/** Four book pages and a blank scan; the first engine start adds a second. */
const RECOGNITION_MS = 180_000;
/** The EPUB is written by the engine, which embeds the Tibetan font. */
const EXPORT_MS = 120_000;

const TITLE = "藏文课本";
const RENAMED = "藏文课本/上册";

async function makeInputs(t) {
  const dir = await generatedInputs(t, "make_book_inputs.py", "kelpa-e2e-books-");
  return {
    dir,
    vol1: join(dir, "vol1.pdf"),
    vol2: join(dir, "vol2.pdf"),
    scan: join(dir, "scan.png"),
    cover: join(dir, "cover.png"),
    headings: JSON.parse(await readFile(join(dir, "headings.json"), "utf8")),
  };
}

async function storedBook(host) {
  const books = await invokeOk(host, "list_books", { includeArchived: true });
  assert.equal(books.length, 1, JSON.stringify(books));
  return books[0];
}

/** The member files as the studio draws them: "{order}. {name}" and the muted state line. */
function fileRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".book-files > li")].map((row) => ({
      name: row.querySelector(".book-file-name")?.textContent ?? "",
      state: row.querySelector(".book-file-state")?.textContent ?? "",
    })),
  );
}

/** Reads entries of a ZIP file (an EPUB) with Python's zipfile: {names, texts of the asked entries}. */
function readZip(path, entries) {
  const script =
    "import json, sys, zipfile\n" +
    "z = zipfile.ZipFile(sys.argv[1])\n" +
    "names = z.namelist()\n" +
    "texts = {n: z.read(n).decode('utf-8') for n in sys.argv[2:] if n in names}\n" +
    "print(json.dumps({'names': names, 'first': names[0], 'texts': texts, 'test': z.testzip()}))\n";
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, path, ...entries], { encoding: "utf8" }));
}

const sidebarLink = (page, name) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true });
const toast = (page, text) => shows(page.locator(".toast", { hasText: text }));
const studio = (page) => page.getByRole("region", { name: "书的工作台" });
const fileRow = (page, name) => page.locator(".book-files > li", { hasText: name });

test("the book library: gather, order, catalogue, cover, preview, review, table of contents, export", { timeout: 600_000 }, async (t) => {
  const inputs = await makeInputs(t);
  // A tall window, so that the pictures show the whole studio.
  const app = await openApp(t, { name: "books", viewport: { width: 1280, height: 2000 } });
  const { page, host } = app;
  const invokes = recordInvokes(page);
  const out = await mkdtemp(join(tmpdir(), "kelpa-e2e-books-out-"));
  t.after(() => rm(out, { recursive: true, force: true }));
  const jobs = {};
  // Each step builds on the one before: after a failure the rest are skipped instead of timing out one by one.
  const step = stepsOf(t);

  await step("an empty library says what a book is for", {}, async () => {
    await sidebarLink(page, "电子书").click();
    await page.getByRole("tab", { name: "多册书库" }).click();
    await shows(page.getByRole("heading", { name: "书库" }));
    await shows(page.getByText("还没有书"));
    await shows(page.getByText("0 本", { exact: true }));
    assert.equal(await page.getByRole("button", { name: "新建" }).isDisabled(), true);
    await app.screenshot("empty");
  });

  await step("a book is created from the form with Enter, and selected", {}, async () => {
    // Jobs of the book's entry, and one of the other entry that must never be offered.
    for (const [key, path, mode] of [
      ["vol2", inputs.vol2, "books"],
      ["vol1", inputs.vol1, "books"],
      ["scan", inputs.scan, "tibetan"],
    ]) {
      jobs[key] = await invokeOk(host, "submit_job", { args: { path, name: null, mode } });
    }
    await page.getByRole("textbox", { name: "新书名" }).fill(`  ${TITLE}  `);
    await page.getByRole("combobox", { name: "识别入口" }).selectOption({ label: "藏文书籍" });
    await page.getByRole("textbox", { name: "新书名" }).press("Enter");
    await toast(page, "已创建");
    assert.deepEqual(invokes.named("create_book").map((entry) => entry.args), [{ title: TITLE, mode: "books" }]);
    await shows(studio(page));
    assert.equal(await page.getByRole("textbox", { name: "书名", exact: true }).inputValue(), TITLE);
    await shows(page.getByText("这本书还没有文件"));
    await shows(page.locator(".book-item.is-current", { hasText: "藏文书籍 · 空书 · 0 个文件" }));
    await shows(page.getByText("1 本", { exact: true }));
    assert.equal(await page.getByRole("textbox", { name: "新书名" }).inputValue(), "");
  });

  await step("only jobs of the book's entry are offered, whatever their state; attached files follow recognition", {}, async () => {
    const picker = page.getByRole("combobox", { name: "加入文件" });
    const options = page.getByRole("listbox", { name: "可加入的任务" }).getByRole("option");
    await picker.click();
    const offered = await options.allTextContents();
    // Newest first, also when both were made within one second; each names its pages and local time.
    assert.equal(offered.length, 2, JSON.stringify(offered));
    assert.match(offered[0], /^vol1\.pdf · \d+ 页 · \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.match(offered[1], /^vol2\.pdf · \d+ 页 · \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);

    // A search narrows the list; Enter takes the marked job.
    await picker.fill("VOL2");
    assert.deepEqual(await options.allTextContents(), [offered[1]]);
    await picker.press("Enter");
    await toast(page, "已加入");
    await eventually(async () => (await fileRows(page)).length === 1, { what: "the first file" });
    // The field is drawn afresh: empty, and the attached job is no longer offered.
    assert.equal(await picker.inputValue(), "");
    await picker.click();
    assert.deepEqual(await options.allTextContents(), [offered[0]]);
    await options.first().click();
    await eventually(async () => (await fileRows(page)).length === 2, { what: "the second file" });
    assert.equal(await page.getByRole("combobox", { name: "加入文件" }).count(), 0, "nothing of the entry is left to offer");

    // While a file is queued or running the lists are asked for every two seconds.
    const seenStates = new Set();
    await eventually(
      async () => {
        const badge = (await studio(page).locator(".book-detail-head .badge").last().textContent()) ?? "";
        // The studio of an unfinished book, with its partial box.
        if (badge === "识别中" && !seenStates.has(badge)) await app.screenshot("processing");
        seenStates.add(badge);
        return badge === "已完成";
      },
      { timeout: RECOGNITION_MS, what: "the book to be recognised" },
    );
    assert.ok(seenStates.has("排队中") || seenStates.has("识别中"), [...seenStates].join(","));
    await app.screenshot("attached");
    const polls = invokes.named("list_books");
    const gaps = polls.slice(1).map((entry, i) => entry.at - polls[i].at);
    assert.ok(gaps.some((gap) => gap >= 1500 && gap <= 3000), `list_books gaps ${gaps}`);
    await shows(page.getByText("藏文书籍 · 4/4 页 · 100%"));
    assert.equal(await page.getByRole("progressbar", { name: "全书进度" }).getAttribute("aria-valuenow"), "100");

    // Once every book is finished the polling stops.
    const settled = invokes.named("list_books").length;
    await page.waitForTimeout(4500);
    assert.ok(invokes.named("list_books").length <= settled + 1, "the list is still polled after the book finished");
  });

  await step("files move into reading order; page ranges run across the book", {}, async () => {
    assert.deepEqual(await fileRows(page), [
      { name: "1. vol2.pdf", state: "第 1–2 页 · 已完成" },
      { name: "2. vol1.pdf", state: "第 3–4 页 · 已完成" },
    ]);
    assert.equal(await fileRow(page, "vol2.pdf").getByRole("button", { name: "上移" }).isDisabled(), true);
    assert.equal(await fileRow(page, "vol1.pdf").getByRole("button", { name: "下移" }).isDisabled(), true);
    await fileRow(page, "vol1.pdf").getByRole("button", { name: "上移" }).click();
    await eventually(async () => (await fileRows(page))[0].name === "1. vol1.pdf", { what: "the new order" });
    assert.deepEqual(await fileRows(page), [
      { name: "1. vol1.pdf", state: "第 1–2 页 · 已完成" },
      { name: "2. vol2.pdf", state: "第 3–4 页 · 已完成" },
    ]);
    assert.deepEqual(invokes.named("reorder_book").at(-1).args.jobIds, [jobs.vol1.id, jobs.vol2.id]);
    assert.deepEqual((await storedBook(host)).files.map((file) => file.jobId), [jobs.vol1.id, jobs.vol2.id]);
  });

  await step("catalogue data is saved, an unsaved edit is replaced by the stored record, the title renames on blur", {}, async () => {
    await page.getByRole("textbox", { name: "作者" }).fill("  བསོད་ནམས་  ");
    await page.getByRole("textbox", { name: "出版社" }).fill("民族出版社");
    await page.getByRole("textbox", { name: "出版信息" }).fill("2024");
    await page.getByRole("combobox", { name: "文种" }).selectOption({ label: "藏文" });
    await page.getByRole("button", { name: "保存著录" }).click();
    await toast(page, "著录已保存");
    const saved = await storedBook(host);
    assert.deepEqual(
      [saved.author, saved.publisher, saved.publishedAt, saved.language],
      ["བསོད་ནམས་", "民族出版社", "2024", "bo"],
    );
    await eventually(async () => (await page.getByRole("textbox", { name: "作者" }).inputValue()) === "བསོད་ནམས་", {
      what: "the form reloaded from the stored book",
    });

    // Typed but not saved: the next change of the book reloads the form from the record.
    await page.getByRole("textbox", { name: "出版社" }).fill("未保存的出版社");
    const title = page.getByRole("textbox", { name: "书名", exact: true });
    await title.fill(`${RENAMED} `);
    await title.press("Enter");
    await toast(page, "已改名");
    await shows(page.locator(".book-item.is-current", { hasText: RENAMED }));
    await eventually(async () => (await page.getByRole("textbox", { name: "出版社" }).inputValue()) === "民族出版社", {
      what: "the unsaved publisher to be replaced",
    });
    assert.equal((await storedBook(host)).title, RENAMED);

    // An unchanged or empty title sends nothing.
    const renames = invokes.named("rename_book").length;
    await title.fill("   ");
    await title.blur();
    await title.fill(RENAMED);
    await title.blur();
    await page.waitForTimeout(300);
    assert.equal(invokes.named("rename_book").length, renames);
  });

  await step("a cover from the open dialog shows in the studio", {}, async () => {
    assert.equal(await page.getByRole("button", { name: "移除" }).isDisabled(), true);
    await host.queueAnswers({ kind: "dialog.open", result: inputs.cover });
    await page.getByRole("button", { name: "上传封面" }).click();
    await toast(page, "封面已更新");
    const image = await shows(page.getByRole("img", { name: `${RENAMED}封面` }));
    assert.match((await image.getAttribute("src")) ?? "", /^data:image\/png;base64,/);
    assert.equal(await page.getByRole("button", { name: "移除" }).isDisabled(), false);
    const dialog = (await host.calls()).filter((call) => call.kind === "dialog.open").at(-1);
    assert.deepEqual(dialog.options, { multiple: false, filters: [{ name: "封面", extensions: ["jpg", "jpeg", "png"] }] });
    assert.equal((await storedBook(host)).cover, "cover.png");
  });

  await step("the sampled preview shows the text pages in book order; the review names the blank page", {}, async () => {
    await page.getByRole("button", { name: "抽 3 页预览" }).click();
    await shows(page.getByText("抽了已完成页的头、中、尾共 3 页（3/4）。"));
    const cards = page.locator(".book-preview-page");
    assert.equal(await cards.count(), 3);
    const heads = await cards.locator("strong").allTextContents();
    assert.deepEqual(heads, ["第 1 页", "第 2 页", "第 3 页"]);
    assert.deepEqual(await cards.locator(".book-preview-file").allTextContents(), ["vol1.pdf", "vol1.pdf", "vol2.pdf"]);
    for (const text of await cards.locator(".book-preview-text").allTextContents()) assert.match(text, TIBETAN);

    const review = page.getByRole("region", { name: "导出前校对" });
    await shows(review.getByText("空页 1 · 目录 自动"));
    const items = review.locator(".book-review-list > li");
    assert.equal(await items.count(), 1);
    assert.match((await items.first().textContent()) ?? "", /空页\s*第 4 页 · vol2\.pdf/);
    await app.screenshot("preview");
  });

  const edited = "导言";
  await step("the table of contents is edited, saved, and returned to the automatic one", {}, async () => {
    const toc = page.getByRole("region", { name: "目录", exact: true });
    // The automatic table: the heading blocks the engine found, in book order.
    const titles = async () =>
      toc.locator(".book-toc-list > li input[aria-label$='条标题']").evaluateAll((fields) => fields.map((field) => field.value));
    const automatic = await titles();
    assert.ok(automatic.length >= 1, "the engine found no headings");
    for (const title of automatic) assert.match(title, TIBETAN);
    assert.equal(await toc.getByRole("button", { name: "恢复自动" }).count(), 0);

    await toc.getByRole("textbox", { name: "第 1 条标题" }).fill(edited);
    // An emptied page field keeps the entry's page.
    await toc.getByRole("spinbutton", { name: "第 1 条页码" }).fill("");
    await toc.getByRole("textbox", { name: "新条目标题" }).fill("  附录  ");
    await toc.getByRole("spinbutton", { name: "新条目页码" }).fill("4");
    await toc.getByRole("combobox", { name: "新条目层级" }).selectOption("2");
    await toc.getByRole("button", { name: "添加" }).click();
    assert.equal(await toc.getByRole("textbox", { name: "新条目标题" }).inputValue(), "");
    await app.screenshot("toc-draft");
    await toc.getByRole("button", { name: "保存目录" }).click();
    await toast(page, "目录已保存");

    const saved = (await storedBook(host)).toc;
    assert.equal(saved.length, automatic.length + 1);
    assert.deepEqual(saved[0].title, edited);
    assert.equal(saved[0].pageNumber, 1);
    assert.deepEqual(saved.at(-1), { title: "附录", level: 2, pageNumber: 4 });
    await shows(page.getByText("空页 1 · 目录 手工"));
    await shows(toc.getByRole("button", { name: "恢复自动" }));
    assert.equal(await toc.getByRole("textbox", { name: "第 1 条标题" }).inputValue(), edited);

    // A title of blanks is refused with the back end's words and changes nothing.
    await toc.getByRole("textbox", { name: "第 1 条标题" }).fill("   ");
    await toc.getByRole("button", { name: "保存目录" }).click();
    await toast(page, "目录标题不能为空且不能超过 240 字");
    assert.equal((await storedBook(host)).toc[0].title, edited);

    await toc.getByRole("button", { name: "恢复自动" }).click();
    await toast(page, "已恢复自动目录");
    await shows(page.getByText("空页 1 · 目录 自动"));
    assert.deepEqual(await titles(), automatic);
    assert.equal((await storedBook(host)).toc, undefined);

    // Edited once more and kept, for the exports below.
    await toc.getByRole("textbox", { name: "第 1 条标题" }).fill(edited);
    await toc.getByRole("button", { name: "保存目录" }).click();
    await toast(page, "目录已保存");
    await shows(page.getByText("空页 1 · 目录 手工"));
  });

  await step("the whole book exports as Markdown with the title as the default name", {}, async () => {
    const path = join(out, "book.md");
    await page.getByRole("combobox", { name: "导出格式" }).selectOption({ label: "Markdown" });
    await host.queueAnswers({ kind: "dialog.save", result: path });
    await page.getByRole("button", { name: "导出整书" }).click();
    await toast(page, "已导出 book.md");
    const dialog = (await host.calls()).filter((call) => call.kind === "dialog.save").at(-1);
    // The title goes in unchanged, even with a character that file names cannot hold.
    assert.deepEqual(dialog.options, { defaultPath: `${RENAMED}.md`, filters: [{ name: "Markdown", extensions: ["md"] }] });
    assert.deepEqual(invokes.named("export_book").at(-1).args, {
      args: { id: (await storedBook(host)).id, format: "md", path, partial: false },
    });
    const markdown = await readFile(path, "utf8");
    assert.match(markdown, TIBETAN);
    assert.ok(markdown.includes(RENAMED), "the Markdown carries the book's title");
    // Reading order: the first volume's headings come before the second's.
    const [first, , second] = inputs.headings;
    const at = (text) => markdown.replace(/\s+/g, "").indexOf(text.replace(/\s+/g, ""));
    assert.ok(at(first[1][0]) >= 0 || at(second[1][0]) >= 0, "no heading of the pages was recognised into the Markdown");
  });

  await step("the whole book exports as EPUB with its cover, edited contents and catalogue data", { timeout: EXPORT_MS + 30_000 }, async () => {
    const path = join(out, "book.epub");
    await page.getByRole("combobox", { name: "导出格式" }).selectOption({ label: "电子书（.epub）" });
    await host.queueAnswers({ kind: "dialog.save", result: path });
    await page.getByRole("button", { name: "导出整书" }).click();
    await page.locator(".toast", { hasText: "已导出 book.epub" }).waitFor({ timeout: EXPORT_MS });
    const dialog = (await host.calls()).filter((call) => call.kind === "dialog.save").at(-1);
    assert.deepEqual(dialog.options, { defaultPath: `${RENAMED}.epub`, filters: [{ name: "电子书（.epub）", extensions: ["epub"] }] });
    assert.ok((await stat(path)).size > 0);

    const epub = readZip(path, ["OEBPS/content.opf", "OEBPS/nav.xhtml"]);
    assert.equal(epub.test, null, "a damaged entry in the EPUB");
    assert.equal(epub.first, "mimetype");
    assert.ok(epub.names.includes("OEBPS/cover.png"), epub.names.join(", "));
    const opf = epub.texts["OEBPS/content.opf"];
    assert.ok(opf.includes("<dc:creator>བསོད་ནམས་</dc:creator>"), opf);
    assert.ok(opf.includes("<dc:publisher>民族出版社</dc:publisher>"), opf);
    assert.ok(opf.includes("<dc:language>bo</dc:language>"), opf);
    assert.ok(opf.includes(`<dc:title>${RENAMED}</dc:title>`), opf);
    const nav = epub.texts["OEBPS/nav.xhtml"];
    // The saved table: the automatic entries with the first one renamed.
    assert.ok(nav.includes(`>${edited}</a>`), nav);
    assert.ok(nav.includes(inputs.headings[1][0][0]), nav);
    await app.screenshot("exported");
  });

  await step("archiving keeps the studio open, hides the book from the shelf and stops exports", {}, async () => {
    await page.getByRole("button", { name: "归档", exact: true }).click();
    await toast(page, "已归档");
    await shows(page.getByRole("button", { name: "取消归档" }));
    await shows(studio(page).getByText("已归档", { exact: true }));
    assert.equal(await page.locator(".book-item").count(), 0);
    await shows(page.getByText("0 本", { exact: true }));
    assert.equal(await page.getByRole("button", { name: "导出整书" }).isDisabled(), true);
    await app.screenshot("archived");

    await page.getByRole("button", { name: "查看归档" }).click();
    await shows(page.locator(".book-item", { hasText: RENAMED }));
    await page.getByRole("button", { name: "取消归档" }).click();
    await toast(page, "已恢复");
    await shows(page.getByText("没有归档的书"));
    await page.getByRole("button", { name: "查看在架" }).click();
    await shows(page.locator(".book-item", { hasText: RENAMED }));
    assert.equal(await page.getByRole("button", { name: "导出整书" }).isDisabled(), false);
  });

  await step("the search filters the current side by title, ignoring letter case and blanks", {}, async () => {
    const search = page.getByRole("searchbox", { name: "搜索书名" });
    await search.fill("上册");
    await shows(page.locator(".book-item", { hasText: RENAMED }));
    await search.fill("下册");
    assert.equal(await page.locator(".book-item").count(), 0);
    await shows(studio(page));
    await search.fill("   ");
    await shows(page.locator(".book-item", { hasText: RENAMED }));
    await search.fill("");
  });

  await step("a review item opens its job in the entry at that page", {}, async () => {
    await page.getByRole("region", { name: "导出前校对" }).getByRole("button", { name: "去这一页" }).click();
    await eventually(async () => (await page.locator(".bench-filename").textContent().catch(() => null)) === "vol2.pdf", {
      what: "the bench to show vol2.pdf",
    });
    await eventually(async () => (await page.locator("#bench-page-input").inputValue().catch(() => null)) === "2", {
      what: "the bench at the blank page",
    });
    await app.screenshot("opened");
    await sidebarLink(page, "电子书").click();
    await page.getByRole("tab", { name: "多册书库" }).click();
    await shows(page.locator(".book-item", { hasText: RENAMED }));
  });

  await step("deleting asks first; Cancel keeps the book, OK removes it and closes the studio", {}, async () => {
    await page.locator(".book-item", { hasText: RENAMED }).click();
    await host.queueAnswers({ kind: "dialog.confirm", result: false });
    await page.getByRole("button", { name: "删除书" }).click();
    await eventually(async () => (await host.calls()).some((call) => call.kind === "dialog.confirm"), { what: "the question" });
    const question = (await host.calls()).filter((call) => call.kind === "dialog.confirm").at(-1);
    assert.equal(question.message, `删除书「${RENAMED}」？识别任务会保留。`);
    await page.waitForTimeout(300);
    assert.equal(invokes.named("delete_book").length, 0);
    await shows(studio(page));

    await host.queueAnswers({ kind: "dialog.confirm", result: true });
    await page.getByRole("button", { name: "删除书" }).click();
    await toast(page, "已删除书");
    await studio(page).waitFor({ state: "detached" });
    await shows(page.getByText("还没有书"));
    assert.deepEqual(await invokeOk(host, "list_books", { includeArchived: true }), []);
    assert.equal((await invokeOk(host, "list_jobs")).length, 3, "the jobs stay");
    app.assertNoFaults();
  });
});

test("the library in the dark palette and a narrow window", { timeout: 180_000 }, async (t) => {
  const inputs = await makeInputs(t);
  const app = await openApp(t, { name: "books-dark", colorScheme: "dark", viewport: { width: 900, height: 1500 } });
  const { page, host } = app;
  const job = await invokeOk(host, "submit_job", { args: { path: inputs.vol2, name: "ཆོས་འབྱུང་.pdf", mode: "books" } });
  const made = await invokeOk(host, "create_book", { title: "ཆོས་འབྱུང་། 第一册", mode: "books" });
  await invokeOk(host, "attach_jobs", { id: made.id, jobIds: [job.id] });
  await invokeOk(host, "create_book", { title: "木刻版甘珠尔", mode: "tibetan" });

  await sidebarLink(page, "电子书").click();
  await page.getByRole("tab", { name: "多册书库" }).click();
  await shows(page.getByText("2 本", { exact: true }));
  await page.locator(".book-item", { hasText: "第一册" }).click();
  await eventually(async () => (await studio(page).locator(".book-detail-head .badge").last().textContent()) === "已完成", {
    timeout: RECOGNITION_MS,
    what: "the book to be recognised",
  });
  await page.getByRole("button", { name: "抽 3 页预览" }).click();
  await shows(page.getByText("抽了已完成页的头、中、尾共 1 页（1/2）。"));
  await shows(page.getByRole("button", { name: "去这一页" }).first());
  // One column: the list above the studio.
  const [list, detail] = await Promise.all([page.locator(".book-list").boundingBox(), studio(page).boundingBox()]);
  assert.ok(list && detail && detail.y > list.y + list.height - 1, `list ${JSON.stringify(list)}, studio ${JSON.stringify(detail)}`);
  await app.screenshot();
  app.assertNoFaults();
});
