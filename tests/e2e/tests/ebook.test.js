// The single-document ebook flow with the real back end and the real engine: a PDF chosen in the open
// dialog is recognised while the flow polls, its pages are previewed beside their text, and the
// finished job is exported as an EPUB that is read back as a ZIP archive.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows } from "../lib/app.js";
import { recordInvokes } from "../lib/bridge.js";
import { generatedInputs } from "../lib/inputs.js";

const TIBETAN = /[\u0F00-\u0FFF]/;
const RECOGNITION_MS = 120_000;

async function makeInputs(t) {
  const dir = await generatedInputs(t, "make_main_road_inputs.py", "kelpa-e2e-ebook-");
  return { dir, pdf: join(dir, "pecha.pdf"), book: join(dir, "book.png") };
}

/** The names of an archive's entries in order, and the text of the entries whose name ends in .opf. */
function readZip(path) {
  const script = [
    "import json, sys, zipfile",
    "z = zipfile.ZipFile(sys.argv[1])",
    "bad = z.testzip()",
    "names = z.namelist()",
    "opf = [z.read(n).decode('utf-8') for n in names if n.endswith('.opf')]",
    "print(json.dumps({'bad': bad, 'names': names, 'mimetype': z.read('mimetype').decode() if 'mimetype' in names else None, 'opf': opf}))",
  ].join("\n");
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" }));
}

test("a scanned PDF becomes an EPUB: submit, follow, preview, export", { timeout: 300_000 }, async (t) => {
  const inputs = await makeInputs(t);
  const app = await openApp(t, { name: "ebook" });
  const { page, host } = app;
  const invokes = recordInvokes(page);
  const exportButton = page.locator(".ebook-export .btn-primary");

  await t.test("before a PDF: nothing to follow, nothing to export", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "电子书", exact: true }).click();
    await shows(page.getByRole("heading", { name: "把扫描 PDF 做成可阅读的 EPUB" }));
    await shows(page.getByRole("tab", { name: "单份 PDF", selected: true }));
    await shows(page.getByText("还没有任务。放入 PDF 后会显示页数和进度。"));
    assert.equal(await exportButton.innerText(), "识别完成后可导出");
    assert.equal(await exportButton.isDisabled(), true);
    await shows(page.getByRole("radio", { name: /藏文书籍/, checked: true }));
    await app.screenshot("start");
  });

  await t.test("only images chosen: no job, the PDF is asked for", async () => {
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.book] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".toast", { hasText: "请放入一份 PDF" }));
    assert.equal(invokes.named("submit_job").length, 0);
    const opened = (await host.calls()).find((call) => call.kind === "dialog.open");
    assert.deepEqual(opened.options.filters, [{ name: "PDF", extensions: ["pdf"] }]);
    assert.equal(opened.options.multiple, false);
  });

  let jobId;
  await t.test("the PDF is submitted in the chosen mode, followed while recognised, and titled by its file", async () => {
    await page.getByText("木刻经版", { exact: true }).click();
    await shows(page.getByRole("radio", { name: /木刻经版/, checked: true }));
    await host.queueAnswers({ kind: "dialog.open", result: [inputs.book, inputs.pdf] });
    await page.getByRole("button", { name: "选择文件" }).click();
    await shows(page.locator(".toast", { hasText: "已开始识别，完成后即可导出电子书" }));
    assert.deepEqual(invokes.named("submit_job").map((entry) => entry.args.args), [{ path: inputs.pdf, name: null, mode: "tibetan" }]);
    jobId = (await host.invoke("list_jobs")).json[0].id;
    assert.equal(await page.getByRole("textbox", { name: "书名" }).inputValue(), "pecha");
    await shows(page.locator(".ebook-progress strong", { hasText: "pecha.pdf" }));

    await eventually(async () => (await page.getByText("识别完成 · 2/2 页").count()) === 1, {
      timeout: RECOGNITION_MS,
      what: "the flow to show the job done",
    });
    assert.ok(invokes.named("get_job").filter((entry) => entry.args.id === jobId).length >= 2, "the job was polled");
    assert.equal(await page.getByRole("progressbar", { name: "识别进度" }).getAttribute("aria-valuenow"), "100");
    assert.equal(await exportButton.innerText(), "生成 EPUB");
    assert.equal(await exportButton.isDisabled(), false);
  });

  await t.test("the preview shows each page's image beside its recognised text", async () => {
    const image = await shows(page.getByRole("img", { name: "第 1 页" }));
    await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth > 0), { what: "the page image" });
    assert.match(await page.locator(".ebook-text").innerText(), TIBETAN);
    await shows(page.getByText("1 / 2", { exact: true }));
    assert.equal(await page.getByRole("button", { name: "上一页" }).isDisabled(), true);
    await page.getByRole("button", { name: "下一页" }).click();
    await shows(page.getByRole("img", { name: "第 2 页" }));
    await shows(page.getByText("2 / 2", { exact: true }));
    assert.equal(await page.getByRole("button", { name: "下一页" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: /重试/ }).count(), 0, "a finished job offers no retry");
    await page.locator(".ebook-hero").scrollIntoViewIfNeeded();
    await app.screenshot("done");
  });

  const out = () => join(inputs.dir, "out", "volume.epub");
  await t.test("the EPUB is written where the save dialog says, named and titled by the cleaned title", async () => {
    await page.getByRole("textbox", { name: "书名" }).fill("དཔེ་ཆ/卷:一 ");
    await host.queueAnswers({ kind: "dialog.save", result: out() });
    await exportButton.click();
    await page.locator(".toast", { hasText: "已生成 volume.epub" }).waitFor({ timeout: 60_000 });
    const saved = (await host.calls()).find((call) => call.kind === "dialog.save");
    assert.deepEqual(saved.options, { defaultPath: "དཔེ་ཆ-卷-一.epub", filters: [{ name: "EPUB", extensions: ["epub"] }] });
    assert.deepEqual(invokes.named("export_job_ebook").map((entry) => entry.args.args), [
      { id: jobId, format: "epub", path: out(), title: "དཔེ་ཆ-卷-一" },
    ]);

    assert.ok(existsSync(out()), "the file exists");
    const zip = readZip(out());
    assert.equal(zip.bad, null, "every entry's checksum holds");
    assert.equal(zip.names[0], "mimetype");
    assert.equal(zip.mimetype, "application/epub+zip");
    assert.ok(zip.opf.some((opf) => opf.includes("དཔེ་ཆ-卷-一")), "the package document carries the title");
    assert.equal(await page.locator(".ebook-error").count(), 0);
    await app.screenshot("exported");

    await page.getByRole("button", { name: "打开所在文件夹" }).click();
    await eventually(async () => (await host.calls()).some((call) => call.kind === "opener.open" && call.target === out()), {
      what: "the exported file handed to the desktop",
    });
  });

  await t.test("a cancelled save dialog exports nothing", async () => {
    await host.queueAnswers({ kind: "dialog.save", result: null });
    await page.getByText("双层 PDF", { exact: true }).click();
    assert.equal(await exportButton.innerText(), "生成 双层 PDF");
    await exportButton.click();
    await eventually(async () => (await host.calls()).filter((call) => call.kind === "dialog.save").length === 2, {
      what: "the second save dialog",
    });
    await new Promise((done) => setTimeout(done, 300));
    assert.equal(invokes.named("export_job_ebook").length, 1);
  });

  await t.test("the flow outlives a visit to the library tab, and opens the job in the bench", async () => {
    await page.getByRole("tab", { name: "多册书库" }).click();
    await shows(page.getByRole("tab", { name: "多册书库", selected: true }));
    await page.getByRole("tab", { name: "单份 PDF" }).click();
    await shows(page.getByText("识别完成 · 2/2 页"));
    assert.equal(await page.getByRole("textbox", { name: "书名" }).inputValue(), "དཔེ་ཆ/卷:一 ");

    await page.getByRole("button", { name: "进入校对工作台" }).click();
    await shows(page.locator(".bench-filename", { hasText: "pecha.pdf" }));
    await shows(page.locator(".sidebar-link.active", { hasText: "木刻版" }));
    app.assertNoFaults();
  });
});
