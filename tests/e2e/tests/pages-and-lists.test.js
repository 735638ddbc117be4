// Book pages and the lists around the bench, with the real back end and the real engine: a book page's
// layout blocks in the structured view; a tall page beside its text at the 900-pixel minimum with a
// border that moves; text saved on leaving its field leaves without a question; files submitted within
// one second keep their order; the history at 900 pixels with local times, its row actions in reach and
// one focus ring; the ebook preview of an A4 page inside its card.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows, stepsOf } from "../lib/app.js";
import { getJob, invokeOk } from "../lib/bridge.js";
import { ARTIFACTS_DIR } from "../lib/host.js";
import { generatedInputs } from "../lib/inputs.js";

const RECOGNITION_MS = 120_000;
const ZONE = "Asia/Shanghai";

async function makeInputs(t) {
  const dir = await generatedInputs(t, "make_bench_inputs.py", "kelpa-e2e-pages-");
  return { dir, book: join(dir, "book-a4.pdf"), blanks: join(dir, "blanks.pdf") };
}

async function jobNamed(host, name) {
  return (await invokeOk(host, "list_jobs")).find((job) => job.name === name);
}

const done = (page) =>
  eventually(async () => (await page.locator(".bench-toolbar .badge").innerText()) === "已完成", {
    timeout: RECOGNITION_MS,
    what: "the job to finish",
  });

/** A stored UTC time as a clock in `zone` shows it: "2024-05-01 16:30:00". */
function localText(stored, zone) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-CA", {
      timeZone: zone,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
      hourCycle: "h23",
    })
      .formatToParts(new Date(stored))
      .map((part) => [part.type, part.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}:${parts.second}`;
}

test("book pages, saved text, the history and the ebook preview", { timeout: 480_000 }, async (t) => {
  const inputs = await makeInputs(t);
  const app = await openApp(t, { name: "pages-and-lists", viewport: { width: 1200, height: 800 }, timezoneId: ZONE });
  const { page, host } = app;
  const calls = async (kind) => (await host.calls()).filter((call) => call.kind === kind);

  const step = stepsOf(t);

  await step("the structured view shows a book page's layout blocks, with their lines inside them", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "藏文书籍（混合排版）" }).click();
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.book] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".bench-filename", { hasText: "book-a4.pdf" }));
    await done(page);
    const record = await getJob(host, (await jobNamed(host, "book-a4.pdf")).id);
    const lines = record.pages[0].lines;
    // Recognition joins the lines of a layout block with a line feed: some block holds several.
    const perBlock = new Map();
    for (const line of lines) perBlock.set(line.block, (perBlock.get(line.block) ?? 0) + 1);
    assert.ok([...perBlock.values()].some((count) => count > 1), "a block of several lines");

    await page.getByRole("tab", { name: "结构" }).click();
    const drawn = await page.evaluate(() =>
      [...document.querySelectorAll(".md-view > article")].map((article) =>
        [...article.querySelectorAll("[data-block]")].map((line) => line.dataset.block),
      ),
    );
    // One article per run of lines of one block and one kind, in order, every line in its article.
    const expected = [];
    for (const line of lines) {
      const last = expected.at(-1);
      const kind = line.tag === "heading" ? "title" : "text";
      if (last && last.block === line.block && last.kind === kind) last.ids.push(line.id);
      else expected.push({ block: line.block, kind, ids: [line.id] });
    }
    assert.deepEqual(
      drawn,
      expected.map((group) => group.ids),
    );
    assert.ok(drawn.length < lines.length, `${drawn.length} articles for ${lines.length} lines`);
    await app.screenshot("structured");
    await page.getByRole("tab", { name: "对照" }).click();
  });

  await step("at 900 × 600 a tall page stands beside its text, both usable, and the border moves", async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.waitForTimeout(200);
    const measure = () =>
      page.evaluate(() => ({
        stacked: document.querySelector(".bench-body").classList.contains("is-stacked"),
        image: document.querySelector(".bench-image").getBoundingClientRect().width,
        result: document.querySelector(".bench-result").getBoundingClientRect().width,
      }));
    const before = await measure();
    assert.equal(before.stacked, false);
    assert.ok(before.image >= 250, `the image pane is ${before.image} pixels wide`);
    assert.ok(before.result >= 280, `the text pane is ${before.result} pixels wide`);
    await app.screenshot("900-side-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await app.screenshot("900-side-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // Dragged to the left, the border gives the text more room.
    const border = page.getByRole("separator", { name: "原图与文本的分界" });
    const box = await border.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 100, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const after = await measure();
    assert.ok(after.image < before.image - 60, `the image pane went from ${before.image} to ${after.image} pixels`);
    assert.ok(after.result > before.result + 60, `the text pane went from ${before.result} to ${after.result} pixels`);
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  await step("text saved on leaving its field asks nothing on the way to another page or view", async () => {
    await page.getByRole("button", { name: "识别新文件" }).click();
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.blanks] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".bench-filename", { hasText: "blanks.pdf" }));
    await done(page);
    const id = (await jobNamed(host, "blanks.pdf")).id;

    // Typed, then straight to the next page: the click takes the focus, which saves the text.
    const first = await shows(page.getByRole("textbox", { name: "第 1 页识别文本" }));
    await first.pressSequentially("ཀ་ཁ", { delay: 20 });
    await page.locator(".bench-thumb").nth(1).click();
    await eventually(async () => (await page.locator(".bench-result-head h2").innerText()) === "第 2 页", { what: "page 2" });
    assert.equal((await getJob(host, id)).pages[0].text, "ཀ་ཁ");

    // Typed, then straight to another view.
    const second = await shows(page.getByRole("textbox", { name: "第 2 页识别文本" }));
    await second.pressSequentially("ག་ང", { delay: 20 });
    await page.getByRole("navigation").getByRole("button", { name: "历史" }).click();
    await shows(page.getByRole("heading", { name: "历史记录" }));
    assert.equal((await getJob(host, id)).pages[1].text, "ག་ང");
    assert.deepEqual(await calls("dialog.confirm"), [], "no question was asked");
  });

  await step("files submitted within one second keep their order; the history lists them newest first", async () => {
    const names = ["第六册.pdf", "第一册.pdf", "第五册.pdf", "第二册.pdf", "第四册.pdf", "第三册.pdf"];
    const submitted = [];
    for (const name of names) {
      submitted.push(await invokeOk(host, "submit_job", { args: { path: inputs.blanks, name, mode: "books" } }));
    }
    const listed = (await invokeOk(host, "list_jobs")).filter((job) => names.includes(job.name));
    assert.deepEqual(
      listed.map((job) => job.name),
      [...names].reverse(),
    );
    // They are recognised in the order submitted: each starts only once the one before has finished.
    await eventually(
      async () => {
        // One listing is one moment of the store; reading job by job could see a job finish and the next
        // start between two reads.
        const listing = await invokeOk(host, "list_jobs");
        const states = submitted.map((job) => listing.find((listed) => listed.id === job.id).state);
        const firstUnfinished = states.findIndex((state) => state !== "done");
        assert.ok(
          states.slice(firstUnfinished + 1).every((state) => state === "queued") || firstUnfinished === -1,
          `a later file started first: ${states}`,
        );
        return firstUnfinished === -1;
      },
      { timeout: RECOGNITION_MS, what: "the six files recognised" },
    );
  });

  await step("the history at 900 pixels: local times, every row's actions in view, one focus ring", async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.getByRole("button", { name: "刷新" }).click();
    const table = await shows(page.locator(".history-table"));
    const jobs = await invokeOk(host, "list_jobs");
    const rows = table.locator("tbody tr.history-row");
    // The table is drawn from the earlier listing until the refreshed one arrives.
    const expected = Math.min(15, jobs.length);
    await eventually(async () => (await rows.count()) === expected, { what: `${expected} rows in the history` });
    for (let i = 0; i < (await rows.count()); i++) {
      const row = rows.nth(i);
      assert.equal(await row.locator(".history-created").innerText(), localText(jobs[i].createdAt, ZONE));
      for (const button of await row.locator(".history-actions button").all()) {
        const at = await button.boundingBox();
        assert.ok(at.x >= 236 && at.x + at.width <= 900, `${await button.innerText()} of row ${i + 1} lies at ${at.x}–${at.x + at.width}`);
      }
    }
    await app.screenshot("history-900-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await app.screenshot("history-900-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // Reached with the keyboard, the search field shows one ring: its frame's.
    await page.getByRole("button", { name: "刷新" }).focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    const rings = await page.evaluate(() => {
      const input = document.activeElement;
      const frame = input.closest(".history-search");
      return { field: input.getAttribute("placeholder"), input: getComputedStyle(input).outlineStyle, frame: frame && getComputedStyle(frame).outlineStyle };
    });
    assert.deepEqual(rings, { field: "搜索文件名", input: "none", frame: "solid" });
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  await step("the ebook preview shows an A4 page inside its card, scan and text each scrolling", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "电子书" }).click();
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.book] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await eventually(async () => (await page.getByText("识别完成 · 2/2 页").count()) === 1, {
      timeout: RECOGNITION_MS,
      what: "the ebook job",
    });
    // Asked again once the job has its images.
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByRole("button", { name: "上一页" }).click();
    const image = await shows(page.getByRole("img", { name: "第 1 页" }));
    await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth > 0), { what: "the page image" });
    await page.locator(".ebook-preview").scrollIntoViewIfNeeded();
    const fit = await page.evaluate(() => {
      const card = document.querySelector(".ebook-preview").getBoundingClientRect();
      const panes = [".ebook-scan", ".ebook-text"].map((selector) => {
        const pane = document.querySelector(selector);
        const r = pane.getBoundingClientRect();
        return { bottom: r.bottom, right: r.right, overflows: pane.scrollHeight > pane.clientHeight };
      });
      const scan = document.querySelector(".ebook-scan");
      scan.scrollTop = scan.scrollHeight;
      return { card: { bottom: card.bottom, right: card.right }, panes, scrolled: scan.scrollTop > 0 };
    });
    for (const pane of fit.panes) {
      assert.ok(pane.bottom <= fit.card.bottom && pane.right <= fit.card.right, JSON.stringify(fit));
    }
    assert.ok(fit.panes[0].overflows && fit.scrolled, "the A4 scan scrolls inside its pane");
    await page.locator(".ebook-scan").evaluate((scan) => (scan.scrollTop = 0));
    await page.locator(".ebook-preview").screenshot({ path: join(ARTIFACTS_DIR, "pages-and-lists-ebook-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.locator(".ebook-preview").screenshot({ path: join(ARTIFACTS_DIR, "pages-and-lists-ebook-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    app.assertNoFaults();
  });
});
