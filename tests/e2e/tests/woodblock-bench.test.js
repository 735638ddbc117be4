// A woodblock job proofread as a scholar new to the program meets it, with the real back end and the
// real engine: files the engine cannot read are named with their reasons at submission; while the job
// is recognised its finished pages are read-only and say why; the wide sheet lies above its text
// across the bench, readable at 1200 × 800 and at the 900-pixel minimum, zoomed it follows the line
// both ways; the pecha set from it fills its lines by the real face and keeps the source folios out
// of the text; a corrected line keeps the page's line structure.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { eventually, openApp, shows, stepsOf } from "../lib/app.js";
import { getJob, invokeOk } from "../lib/bridge.js";
import { ARTIFACTS_DIR } from "../lib/host.js";
import { generatedInputs } from "../lib/inputs.js";

const RECOGNITION_MS = 120_000;
/** The widest line of a pecha side and its left edge, in drawing units. */
const PECHA_LINE_WIDTH = 1032;
/** The margin rule right of the text. */
const PECHA_RULE_RIGHT = 1126;
const PECHA_TEXT_LEFT = 84;

async function makeInputs(t) {
  const dir = await generatedInputs(t, "make_bench_inputs.py", "kelpa-e2e-bench-");
  const at = (name) => join(dir, name);
  return { dir, woodblock: at("woodblock.pdf"), notes: at("notes.txt"), broken: at("broken.pdf") };
}

/** WCAG contrast of two computed colours ("rgb(r, g, b)"). */
function contrast(foreground, background) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(foreground), luminance(background)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

/** Where the page image, its line boxes and the text pane are drawn. */
function benchGeometry(page) {
  return page.evaluate(() => {
    const rect = (element) => {
      const r = element.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const image = document.querySelector(".bench-image");
    return {
      arrangement: document.querySelector(".bench-body").classList.contains("is-stacked") ? "stacked" : "side",
      figure: rect(document.querySelector(".page-figure")),
      image: { ...rect(image), clientHeight: image.clientHeight, clientWidth: image.clientWidth },
      result: rect(document.querySelector(".bench-result")),
      body: rect(document.querySelector(".bench-body")),
      boxes: Object.fromEntries([...document.querySelectorAll(".page-box")].map((box) => [box.dataset.block, rect(box)])),
    };
  });
}

/** The text lines and folio labels of every pecha side on the page, as drawn. */
function pechaSides(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("svg")].map((svg) => {
      const box = (element) => {
        const r = element.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      };
      const lines = [...svg.querySelectorAll('text[font-size="22"]')];
      const labels = [...svg.querySelectorAll('text[font-size="14"]')];
      return {
        lines: lines.map((line) => ({ text: line.textContent, width: line.getComputedTextLength(), box: box(line) })),
        labels: labels.map((label) => ({ text: label.textContent, box: box(label) })),
      };
    }),
  );
}

/** Checks the lines of a set of pecha sides: full by the real face, inside the rule, labels clear of the text. */
function assertPechaSides(sides, bodyText) {
  assert.ok(sides.length > 0, "no sides");
  const lines = sides.flatMap((side) => side.lines);
  // Every line but the last is filled to within a syllable of the line width, and none crosses the rule.
  for (const line of lines.slice(0, -1)) {
    assert.ok(line.width >= 0.85 * PECHA_LINE_WIDTH, `a line only ${Math.round(line.width)} units wide: ${line.text}`);
  }
  for (const line of lines) {
    assert.ok(line.width <= PECHA_RULE_RIGHT - PECHA_TEXT_LEFT, `a line runs into the margin: ${Math.round(line.width)} units`);
  }
  // The sides hold the body text of the sheets and nothing of their margin panels.
  const squeeze = (text) => text.replace(/\s+/gu, "");
  assert.equal(squeeze(lines.map((line) => line.text).join("")), squeeze(bodyText));
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  for (const side of sides) {
    for (const label of side.labels) {
      for (const line of side.lines) assert.ok(!overlaps(label.box, line.box), `the folio ${label.text} touches "${line.text}"`);
    }
  }
}

test("a woodblock job in the bench: refusals named, read-only while recognised, the sheet readable above its text", { timeout: 480_000 }, async (t) => {
  const inputs = await makeInputs(t);
  // No worker processes: the engine reads the pages one after another, so that the run lasts long
  // enough to be watched.
  const app = await openApp(t, { name: "woodblock-bench", viewport: { width: 1200, height: 800 }, env: { KELPA_OCR_WORKERS: "0" } });
  const { page, host } = app;
  let job;
  let record;

  const step = stepsOf(t);

  await step("of three files chosen, the two no engine reads are named with their reasons and make no job", async () => {
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.woodblock, inputs.notes, inputs.broken] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".bench-filename", { hasText: "woodblock.pdf" }));
    const banner = await shows(page.locator(".entry-banner"));
    const text = await banner.innerText();
    assert.match(text, /notes\.txt：不支持的文件格式：/);
    assert.match(text, /broken\.pdf：无法读取 PDF：/);
    await shows(page.locator(".toast", { hasText: "2 个文件未能提交" }));
    const listed = await invokeOk(host, "list_jobs");
    assert.deepEqual(listed.map((entry) => entry.name), ["woodblock.pdf"]);
    job = listed[0];
    await banner.getByRole("button", { name: "知道了" }).click();
    await banner.waitFor({ state: "detached" });
  });

  await step("while the job is recognised its finished pages are read-only and say why", async () => {
    const note = page.getByRole("note");
    // Page 1 is done and shown while later pages are still being read.
    await eventually(async () => (await note.count()) === 1 && (await page.locator(".bench-result [data-block]").count()) > 0, {
      timeout: RECOGNITION_MS,
      what: "page 1 done while the job runs",
    });
    assert.equal(await note.innerText(), "任务正在识别，页面暂时只读；识别结束后可修改。");
    assert.match(await page.locator(".bench-result-head .muted").innerText(), /块 · 识别结束后可修改$/);
    // The line is marked disabled, which the driver would wait out: the click is forced, as a user's is.
    const line = page.locator(".bench-result [data-block]").nth(2);
    assert.equal(await line.getAttribute("aria-disabled"), "true");
    await line.click({ force: true });
    await page.waitForTimeout(200);
    assert.equal(await page.getByRole("textbox", { name: /^第 1 页第 \d+ 块$/ }).count(), 0, "no editor opens");
    assert.equal(await page.getByRole("button", { name: "重试本页" }).count(), 0);
    // The sheet lies above its text while the job runs, as it will once it is done.
    assert.equal(await page.locator(".bench-body.is-stacked").count(), 1);
    await app.screenshot("running");
    // All of this was seen while the job still ran.
    assert.equal((await getJob(host, job.id)).state, "running");
  });

  await step("at 1200 × 800 the sheet lies above its text across the bench, its lines drawn at a readable size", async () => {
    await eventually(async () => (await page.locator(".bench-toolbar .badge").innerText()) === "已完成", {
      timeout: RECOGNITION_MS,
      what: "the job to finish",
    });
    assert.equal(await page.getByRole("note").count(), 0, "the read-only note goes with the run");
    record = await getJob(host, job.id);
    const image = await shows(page.getByRole("img", { name: "第 1 页原图" }));
    await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth > 0), { what: "the page image" });
    const at = await benchGeometry(page);
    assert.equal(at.arrangement, "stacked");
    // The main area is 964 pixels wide; the sheet takes it all but the pane's padding.
    assert.ok(at.figure.width >= 900, `the sheet is drawn ${at.figure.width} pixels wide`);
    assert.ok(at.figure.bottom <= at.result.top + 1, "the sheet lies above the text");
    assert.ok(at.result.width >= 800, `the text pane is ${at.result.width} pixels wide`);
    const textLines = record.pages[0].lines.filter((line) => line.kind === "text");
    for (const line of textLines) {
      assert.ok(at.boxes[line.id].height >= 18, `line ${line.id} is drawn ${at.boxes[line.id].height} pixels high`);
    }
    // The whole sheet is in view without scrolling at 100 percent.
    assert.ok(at.figure.bottom <= at.image.bottom, "the sheet fits its pane");
    await app.screenshot("1200x800-light");
    await page.emulateMedia({ colorScheme: "dark" });
    const tab = await page.getByRole("tab", { selected: true }).evaluate((element) => {
      const style = getComputedStyle(element);
      return { color: style.color, background: style.backgroundColor };
    });
    assert.ok(contrast(tab.color, tab.background) >= 4.5, `the selected tab's contrast is ${contrast(tab.color, tab.background)}`);
    await app.screenshot("1200x800-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("zoomed in, the sheet scrolls both ways: the text leads it to the line's start, and it leads the text", async () => {
    for (let i = 0; i < 10; i++) await page.getByRole("button", { name: "放大" }).click();
    await shows(page.getByText("200%", { exact: true }));
    const wide = await page.locator(".bench-image").evaluate((pane) => ({ over: pane.scrollWidth > pane.clientWidth, tall: pane.scrollHeight > pane.clientHeight }));
    assert.deepEqual(wide, { over: true, tall: true });
    await page.mouse.move(600, 10);

    // The text pane scrolled to its end: the sheet follows down to that line and across to its start.
    const fromText = await page.evaluate(async () => {
      const result = document.querySelector(".bench-result");
      const image = document.querySelector(".bench-image");
      image.scrollTo(0, 0);
      await new Promise((done) => setTimeout(done, 100));
      result.scrollTop = result.scrollHeight;
      await new Promise((done) => setTimeout(done, 300));
      const id = result.querySelector(".is-active[data-block]")?.dataset.block;
      const box = document.querySelector(`.page-box[data-block="${id}"]`).getBoundingClientRect();
      const pane = image.getBoundingClientRect();
      return {
        id,
        scrollLeft: image.scrollLeft,
        boxLeft: box.left - pane.left,
        visible: box.top >= pane.top - 1 && box.bottom <= pane.top + image.clientHeight + 1,
      };
    });
    assert.ok(fromText.id, "a line was highlighted");
    assert.ok(fromText.scrollLeft > 0, "the sheet followed sideways");
    assert.ok(fromText.visible, JSON.stringify(fromText));
    // A line wider than the pane is shown from its start, at the pane's left.
    assert.ok(fromText.boxLeft >= 0 && fromText.boxLeft <= 40, JSON.stringify(fromText));
    await shows(page.locator(`.page-box.is-active[data-block="${fromText.id}"]`));

    // The sheet scrolled down and to its right end: the line nearest its middle among those in view
    // across is highlighted on both sides (the margin panel at the sheet's left is out of view now).
    const expected = await page.evaluate(async () => {
      const image = document.querySelector(".bench-image");
      image.scrollTo(image.scrollWidth, Math.round((image.scrollHeight - image.clientHeight) * 0.4));
      await new Promise((done) => setTimeout(done, 300));
      const pane = image.getBoundingClientRect();
      const middle = pane.top + image.clientHeight / 2;
      const [left, right] = [pane.left, pane.left + image.clientWidth];
      let best = null;
      for (const box of document.querySelectorAll(".page-box")) {
        const r = box.getBoundingClientRect();
        const distance = Math.abs((r.top + r.bottom) / 2 - middle) + Math.max(0, left - r.right, r.left - right);
        if (!best || distance < best.distance) best = { id: box.dataset.block, distance };
      }
      return best.id;
    });
    await shows(page.locator(`.page-box.is-active[data-block="${expected}"]`));
    await shows(page.locator(`.bench-result .is-active[data-block="${expected}"]`));

    // A line opened for editing is brought into view on the sheet.
    await page.locator(".bench-image").evaluate((pane) => pane.scrollTo(0, 0));
    const last = record.pages[0].lines.filter((line) => line.kind === "text").at(-1);
    await page.locator(`.bench-result [data-block="${last.id}"]`).click();
    await shows(page.getByRole("textbox", { name: /^第 1 页第 \d+ 块$/ }));
    const shown = await page.evaluate((id) => {
      const image = document.querySelector(".bench-image");
      const pane = image.getBoundingClientRect();
      const box = document.querySelector(`.page-box[data-block="${id}"]`).getBoundingClientRect();
      return box.top >= pane.top - 1 && box.bottom <= pane.top + image.clientHeight + 1 && box.left < pane.left + image.clientWidth;
    }, last.id);
    assert.ok(shown, "the edited line is in view on the sheet");
    await app.screenshot("zoomed-editing");
    await page.keyboard.press("Escape");

    // The border between sheet and text moves with the keys, and the sheet's share follows.
    const splitter = page.getByRole("separator", { name: "原图与文本的分界" });
    const before = await page.locator(".bench-image").evaluate((pane) => pane.clientHeight);
    await splitter.focus();
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await splitter.getAttribute("aria-valuenow"), "30");
    const after = await page.locator(".bench-image").evaluate((pane) => pane.clientHeight);
    assert.ok(after < before - 20, `the sheet's pane went from ${before} to ${after} pixels`);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.getByRole("button", { name: "适应宽度" }).click();
  });

  await step("at 900 × 600 the sheet still spans the bench above the text, on both tabs", async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    await page.waitForTimeout(200);
    let at = await benchGeometry(page);
    assert.equal(at.arrangement, "stacked");
    assert.ok(at.figure.width >= 600, `the sheet is drawn ${at.figure.width} pixels wide`);
    assert.ok(at.result.width >= 280 && at.result.height >= 150, JSON.stringify(at.result));
    // The text keeps at least half of the bench's height.
    assert.ok(at.result.height >= at.body.height / 2, `the text has ${at.result.height} of ${at.body.height} pixels`);
    await app.screenshot("900x600-light");
    await page.emulateMedia({ colorScheme: "dark" });
    // The state pill stays readable in the dark palette.
    const pill = await page.locator(".bench-toolbar .badge.done").evaluate((element) => {
      const style = getComputedStyle(element);
      return { color: style.color, background: style.backgroundColor };
    });
    assert.ok(contrast(pill.color, pill.background) >= 4.5, `the pill's contrast is ${contrast(pill.color, pill.background)}`);
    await app.screenshot("900x600-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("tab", { name: "Pecha" }).click();
    await shows(page.getByText(/叶面 · Unicode 藏文排版/));
    at = await benchGeometry(page);
    assert.ok(at.figure.width >= 600, `on the Pecha tab the sheet is drawn ${at.figure.width} pixels wide`);
    await app.screenshot("900x600-pecha");
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  const bodyText = () =>
    record.pages
      .flatMap((p) => p.lines.filter((line) => line.kind !== "margin").map((line) => line.text))
      .join("");

  await step("the pecha is set by the real face: full lines, clear margins, no source folios in the text", async () => {
    await shows(page.locator(".pecha-embed svg").first());
    const sides = await pechaSides(page);
    assertPechaSides(sides, bodyText());
    await app.screenshot("pecha");
  });

  await step("the print file keeps that layout in the browser that prints it", async () => {
    const target = join(inputs.dir, "print", "woodblock-pecha.html");
    await host.queueAnswers({ kind: "dialog.save", result: target });
    await page.getByRole("button", { name: "导出印刷版" }).click();
    await shows(page.locator(".toast", { hasText: "已生成印刷文件" }));
    await readFile(target);
    const printed = await page.context().newPage();
    try {
      await printed.setViewportSize({ width: 1200, height: 800 });
      await printed.goto(pathToFileURL(target).href);
      await printed.evaluate(() => document.fonts.ready);
      assert.ok(await printed.evaluate(() => document.fonts.check('22px "PechaTibetan"', "ཀ")), "the embedded face is used");
      assertPechaSides(await pechaSides(printed), bodyText());
      await printed.screenshot({ path: join(ARTIFACTS_DIR, "woodblock-bench-print.png") });
    } finally {
      await printed.close();
    }
  });

  await step("a corrected line changes that line only: the page keeps the lines of its blocks together", async () => {
    await page.getByRole("tab", { name: "对照" }).click();
    const before = (await getJob(host, job.id)).pages[0];
    const lines = before.lines.filter((line) => line.kind === "text");
    const target = lines[2];
    assert.ok(before.text.includes(`\n${target.text}\n`), "the line sits inside its block");
    await page.locator(`.bench-result [data-block="${target.id}"]`).click();
    const editor = await shows(page.getByRole("textbox", { name: /^第 1 页第 \d+ 块$/ }));
    await editor.fill("ཀ་ཁ་ག་ང་།");
    await editor.press("Control+Enter");
    await shows(page.locator(".toast", { hasText: "已保存" }));
    const after = (await getJob(host, job.id)).pages[0];
    assert.equal(after.text, before.text.replace(`\n${target.text}\n`, "\nཀ་ཁ་ག་ང་།\n"));
    app.assertNoFaults();
  });
});
