// The main road through the window with the real back end and the real engine: files from the open
// dialog become jobs, the bench fills while the job is polled, the page image with its line boxes
// beside the recognised text, block editing, the unsaved-edits guard, the scroll kept in step between
// image and text, and whole-page text saved by the autosave.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows } from "../lib/app.js";
import { getJob, recordInvokes } from "../lib/bridge.js";
import { generatedInputs } from "../lib/inputs.js";

const TIBETAN = /[\u0F00-\u0FFF]/;
/** Recognition of the generated pages takes a few seconds; the first engine start adds one. */
const RECOGNITION_MS = 90_000;

/** Generated inputs: a 2-page woodblock PDF, a book page and a blank page. */
async function makeInputs(t) {
  const dir = await generatedInputs(t, "make_main_road_inputs.py", "kelpa-e2e-inputs-");
  return {
    pdf: join(dir, "pecha.pdf"),
    missing: join(dir, "missing.pdf"),
    book: join(dir, "book.png"),
    blank: join(dir, "blank.png"),
  };
}

/** The states of the thumbnails and whether the pending card shows, as the page draws them. */
function benchSnapshot(page) {
  return page.evaluate(() => ({
    pending: document.querySelector(".job-pending") !== null,
    thumbs: [...document.querySelectorAll(".bench-thumb")].map((thumb) =>
      ["queued", "running", "done", "failed", "cancelled"].find((state) => thumb.classList.contains(state)),
    ),
    badge: document.querySelector(".bench-toolbar .badge")?.textContent ?? null,
  }));
}

async function jobs(host) {
  const answer = await host.invoke("list_jobs");
  assert.equal(answer.status, 200, answer.text);
  return answer.json;
}

const heading = (page) => page.locator(".bench-result-head h2");

test("the main road: submit, watch the bench fill, proofread blocks, keep image and text in step", { timeout: 300_000 }, async (t) => {
  const inputs = await makeInputs(t);
  const app = await openApp(t, { name: "main-road" });
  const { page, host } = app;
  const invokes = recordInvokes(page);
  let pecha;

  await t.test("three files from the open dialog: two jobs, one refusal, the first job opens", async () => {
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.pdf, inputs.missing, inputs.book] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".toast", { hasText: "1 个文件未能提交" }));

    const listed = await jobs(host);
    assert.deepEqual(listed.map((job) => job.name).sort(), ["book.png", "pecha.pdf"]);
    pecha = listed.find((job) => job.name === "pecha.pdf");
    assert.deepEqual(
      invokes.named("submit_job").map((entry) => entry.args.args),
      [inputs.pdf, inputs.missing, inputs.book].map((path) => ({ path, name: null, mode: "tibetan" })),
    );
  });

  await t.test("the bench fills page by page while the job is polled", async () => {
    const seen = [];
    await eventually(
      async () => {
        const snapshot = await benchSnapshot(page);
        const last = seen.at(-1);
        if (!last || JSON.stringify(last) !== JSON.stringify(snapshot)) seen.push(snapshot);
        return snapshot.badge === "已完成" ? snapshot : null;
      },
      { timeout: RECOGNITION_MS, what: "the job to finish" },
    );
    assert.deepEqual(seen.at(-1).thumbs, ["done", "done"]);
    // Before the end the job was seen unfinished: waiting for its pages, or with pages still to do.
    assert.ok(
      seen.slice(0, -1).some((snapshot) => snapshot.pending || snapshot.thumbs.some((state) => state !== "done")),
      `only finished states were seen: ${JSON.stringify(seen)}`,
    );
    // Done pages never turn back.
    for (let i = 1; i < seen.length; i++) {
      const before = seen[i - 1].thumbs.filter((state) => state === "done").length;
      assert.ok(seen[i].thumbs.filter((state) => state === "done").length >= before, JSON.stringify(seen));
    }
    const polls = invokes.named("get_job").filter((entry) => entry.args.id === pecha.id);
    assert.ok(polls.length >= 2, `get_job was asked ${polls.length} times`);
    const gaps = polls.slice(1).map((entry, i) => entry.at - polls[i].at);
    assert.ok(gaps.some((gap) => gap >= 1200 && gap <= 2500), `poll gaps ${gaps}`);
  });

  await t.test("the page image with its line boxes beside the recognised Tibetan text", async () => {
    const image = await shows(page.getByRole("img", { name: "第 1 页原图" }));
    await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth > 0), { what: "the page image" });
    const record = await getJob(host, pecha.id);
    const withBoxes = record.pages[0].lines.filter((line) => line.bbox && line.bbox.w > 0 && line.bbox.h > 0);
    assert.ok(withBoxes.length > 3, "the engine found lines");
    assert.equal(await page.locator(".page-box").count(), withBoxes.length);
    const blocks = page.locator(".bench-result [data-block]");
    assert.equal(await blocks.count(), record.pages[0].lines.length);
    assert.match(await blocks.nth(2).innerText(), TIBETAN);
    await shows(page.getByText(`${record.pages[0].lines.length} 块 · 点击修改`));
    // Each box lies inside the drawn image.
    const inside = await page.evaluate(() => {
      const figure = document.querySelector(".page-figure").getBoundingClientRect();
      return [...document.querySelectorAll(".page-box")].every((box) => {
        const r = box.getBoundingClientRect();
        return r.left >= figure.left - 1 && r.right <= figure.right + 1 && r.top >= figure.top - 1 && r.bottom <= figure.bottom + 1;
      });
    });
    assert.ok(inside, "every line box lies on the image");
    await page.getByRole("button", { name: "放大" }).click();
    await page.getByRole("button", { name: "放大" }).click();
    await shows(page.getByText("120%", { exact: true }));
    // The wide sheet lies above its text: the line is brought into the text pane first, and the
    // highlight its scrolling gives is let settle before the pointer rests on the line.
    await page.locator('.bench-result [data-block="l4"]').scrollIntoViewIfNeeded();
    await page.waitForTimeout(200);
    await page.locator('.bench-result [data-block="l4"]').hover();
    await shows(page.locator('.page-box.is-active[data-block="l4"]'));
    await app.screenshot("bench");
    await page.getByRole("button", { name: "适应宽度" }).click();
    app.assertNoFaults();
  });

  await t.test("a block edited and saved with Ctrl+Enter is stored; an unchanged save sends nothing", async () => {
    const before = (await getJob(host, pecha.id)).pages[0].lines.find((line) => line.id === "l3");
    await page.locator('.bench-result [data-block="l3"]').click();
    const editor = await shows(page.getByRole("textbox", { name: "第 1 页第 3 块" }));
    assert.equal(await editor.inputValue(), before.text);
    await editor.press("Control+Enter");
    await editor.waitFor({ state: "detached" });
    assert.equal(invokes.named("save_block").length, 0, "an unchanged block is not sent");

    await page.locator('.bench-result [data-block="l3"]').click();
    const again = await shows(page.getByRole("textbox", { name: "第 1 页第 3 块" }));
    await again.fill("ཀ་ཁ་ག་ང་།");
    // Enter while an input method composes belongs to the input method: nothing is saved.
    await again.evaluate((area) =>
      area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, isComposing: true, bubbles: true })),
    );
    await page.waitForTimeout(300);
    assert.equal(invokes.named("save_block").length, 0, "no save while composing");
    await again.press("Control+Enter");
    await shows(page.locator(".toast", { hasText: "已保存" }));
    await again.waitFor({ state: "detached" });
    assert.deepEqual(invokes.named("save_block").map((entry) => entry.args), [
      { id: pecha.id, page: 1, block: "l3", text: "ཀ་ཁ་ག་ང་།" },
    ]);
    const stored = (await getJob(host, pecha.id)).pages[0].lines.find((line) => line.id === "l3");
    assert.equal(stored.text, "ཀ་ཁ་ག་ང་།");
    assert.equal(await page.locator('.bench-result [data-block="l3"]').innerText(), "ཀ་ཁ་ག་ང་།");
  });

  await t.test("an open block editor guards the page: cancelled stays, confirmed moves", async () => {
    await page.locator('.bench-result [data-block="l5"]').click();
    const editor = await shows(page.getByRole("textbox", { name: "第 1 页第 5 块" }));
    await editor.fill("ཅ་ཆ་ཇ།");

    await host.queueAnswers({ kind: "dialog.confirm", result: false });
    await page.locator(".bench-thumb").nth(1).click();
    await eventually(async () => (await host.calls()).some((call) => call.kind === "dialog.confirm"), { what: "the question" });
    await page.waitForTimeout(200);
    assert.equal(await heading(page).innerText(), "第 1 页");
    assert.equal(await editor.inputValue(), "ཅ་ཆ་ཇ།");

    await host.queueAnswers({ kind: "dialog.confirm", result: true });
    await page.getByRole("button", { name: "下一页" }).click();
    await eventually(async () => (await heading(page).innerText()) === "第 2 页", { what: "page 2" });
    assert.equal(await page.getByRole("textbox", { name: "第 1 页第 5 块" }).count(), 0);
    const confirms = (await host.calls()).filter((call) => call.kind === "dialog.confirm");
    assert.equal(confirms.length, 2);
    assert.equal(invokes.named("save_block").length, 1, "the dropped draft was not saved");
    await shows(page.getByRole("img", { name: "第 2 页原图" }));

    // Without unsaved edits the arrow keys move freely and ask nothing.
    await page.locator(".bench-toolbar").click({ position: { x: 600, y: 10 } });
    await page.keyboard.press("ArrowLeft");
    await eventually(async () => (await heading(page).innerText()) === "第 1 页", { what: "page 1 again" });
    assert.equal((await host.calls()).filter((call) => call.kind === "dialog.confirm").length, 2);
  });

  await t.test("scrolling the image pane activates the same block on both sides", async () => {
    // The book page is tall: zoomed in, its image scrolls.
    await page.getByRole("button", { name: "识别新文件" }).click();
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.book] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".bench-filename", { hasText: "book.png" }));
    await eventually(async () => (await page.locator(".bench-toolbar .badge").innerText()) === "已完成", {
      timeout: RECOGNITION_MS,
      what: "the book page",
    });
    await shows(page.getByRole("img", { name: "第 1 页原图" }));
    for (let i = 0; i < 5; i++) await page.getByRole("button", { name: "放大" }).click();
    await shows(page.getByText("150%", { exact: true }));

    // The pointer rests on the top bar, away from blocks and boxes that would claim it on hover.
    await page.mouse.move(640, 10);
    for (const fraction of [0.35, 0.7]) {
      const { expected, scrolledTo } = await page.evaluate((share) => {
        const pane = document.querySelector(".bench-image");
        pane.scrollTop = Math.round((pane.scrollHeight - pane.clientHeight) * share);
        // The block whose box centre lies nearest the middle of the visible image.
        const middle = pane.getBoundingClientRect().top + pane.clientHeight / 2;
        let best = null;
        for (const box of document.querySelectorAll(".page-box")) {
          const r = box.getBoundingClientRect();
          const distance = Math.abs((r.top + r.bottom) / 2 - middle);
          if (!best || distance < best.distance) best = { id: box.dataset.block, distance };
        }
        return { expected: best.id, scrolledTo: pane.scrollTop };
      }, fraction);
      await shows(page.locator(`.page-box.is-active[data-block="${expected}"]`));
      await shows(page.locator(`.bench-result .is-active[data-block="${expected}"]`));
      assert.equal(await page.locator(".bench-result .is-active").count(), 1);
      // The text side brought that block to its middle, as far as its own scrolling allows.
      const placed = await page.evaluate((id) => {
        const pane = document.querySelector(".bench-result");
        const block = pane.querySelector(`[data-block="${id}"]`).getBoundingClientRect();
        const box = pane.getBoundingClientRect();
        const offCentre = Math.abs((block.top + block.bottom) / 2 - (box.top + pane.clientHeight / 2));
        const atEnd = pane.scrollTop === 0 || Math.abs(pane.scrollTop - (pane.scrollHeight - pane.clientHeight)) <= 1;
        return { offCentre, atEnd, visible: block.top >= box.top && block.bottom <= box.bottom };
      }, expected);
      assert.ok(placed.visible && (placed.offCentre < 40 || placed.atEnd), JSON.stringify(placed));
      // The text pane's answering scroll did not bounce the image back.
      await page.waitForTimeout(200);
      assert.equal(await page.locator(".bench-image").evaluate((pane) => pane.scrollTop), scrolledTo);
    }

    // The other way: the text pane scrolled to its end brings the block nearest its middle to the
    // middle of the image pane.
    const fromText = await page.evaluate(async () => {
      const result = document.querySelector(".bench-result");
      const image = document.querySelector(".bench-image");
      image.scrollTop = 0;
      await new Promise((done) => setTimeout(done, 100));
      result.scrollTop = result.scrollHeight;
      await new Promise((done) => setTimeout(done, 200));
      const middle = result.getBoundingClientRect().top + result.clientHeight / 2;
      let best = null;
      for (const block of result.querySelectorAll("[data-block]")) {
        const r = block.getBoundingClientRect();
        const distance = Math.abs((r.top + r.bottom) / 2 - middle);
        if (!best || distance < best.distance) best = { id: block.dataset.block, distance };
      }
      const box = document.querySelector(`.page-box[data-block="${best.id}"]`).getBoundingClientRect();
      const pane = image.getBoundingClientRect();
      const offCentre = Math.abs((box.top + box.bottom) / 2 - (pane.top + image.clientHeight / 2));
      const atEnd = Math.abs(image.scrollTop - (image.scrollHeight - image.clientHeight)) <= 1;
      return { id: best.id, imageTop: image.scrollTop, offCentre, atEnd };
    });
    assert.ok(fromText.imageTop > 0, "the image pane followed the text");
    assert.ok(fromText.offCentre < 40 || fromText.atEnd, JSON.stringify(fromText));
    await shows(page.locator(`.page-box.is-active[data-block="${fromText.id}"]`));
    await shows(page.locator(`.bench-result .is-active[data-block="${fromText.id}"]`));
    await app.screenshot("scroll-sync");
  });

  await t.test("whole-page text typed on a blank page is saved after the pause in typing", async () => {
    await page.getByRole("button", { name: "识别新文件" }).click();
    // Dropped on the drop zone this time.
    const zone = (await shows(page.locator(".dropzone"))).boundingBox();
    const { x, y, width, height } = await zone;
    await host.pushEvent("drag-drop", { paths: [inputs.blank], x: x + width / 2, y: y + height / 2 });
    const text = await shows(page.getByRole("textbox", { name: "第 1 页识别文本" }).or(page.getByText("本页识别中…")));
    await eventually(async () => (await page.locator(".bench-toolbar .badge").innerText()) === "已完成", {
      timeout: RECOGNITION_MS,
      what: "the blank page",
    });
    const area = await shows(page.getByRole("textbox", { name: "第 1 页识别文本" }));
    assert.ok(text);
    await shows(page.getByRole("button", { name: "重试本页" }));
    const blank = (await jobs(host)).find((job) => job.name === "blank.png");

    await area.pressSequentially("ཀ་ཁ་", { delay: 40 });
    await shows(page.getByText("未保存", { exact: true }));
    const typedAt = Date.now();
    await eventually(async () => (await getJob(host, blank.id)).pages[0].text === "ཀ་ཁ་", { what: "the saved text" });
    assert.ok(Date.now() - typedAt >= 700, "saved only after the pause");
    await shows(page.getByText("本页文本", { exact: true }));
    const saves = invokes.named("save_page_text");
    assert.equal(saves.length, 1, "one save per pause");
    assert.deepEqual(saves[0].args, { id: blank.id, page: 1, text: "ཀ་ཁ་" });
    app.assertNoFaults();
  });
});
