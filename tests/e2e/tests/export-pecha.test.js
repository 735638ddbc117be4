// The ways out of the bench with the real back end and the real engine: a finished woodblock job
// exported as plain text, Markdown and Word through the export buttons (files checked on disk), and
// the pecha preview with its print file, which holds the recognised text escaped and the Tibetan font
// embedded, opened afterwards in the browser as the user's own browser would open it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { ARTIFACTS_DIR } from "../lib/host.js";
import { eventually, openApp, shows } from "../lib/app.js";
import { getJob } from "../lib/bridge.js";
import { generatedInputs } from "../lib/inputs.js";

const TIBETAN = /[\u0F00-\u0FFF]/;
const RECOGNITION_MS = 90_000;
/** Recognised text with markup in it, typed into the first block before the print file is made. */
const MARKED_UP = "ཀ་ཁ་<script>window.__injected=1</script>&ག་\"ང\"'།";

async function tempDir(t, prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

/** Entry names of a ZIP file and the text of one entry, read by python3's zipfile. */
function readZip(path, entry) {
  const script =
    "import json, sys, zipfile\n" +
    "z = zipfile.ZipFile(sys.argv[1])\n" +
    "print(json.dumps({'names': z.namelist(), 'entry': z.read(sys.argv[2]).decode('utf-8')}))";
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, path, entry], { encoding: "utf-8" }));
}

const trimmed = (text) => text.replace(/^\s+|\s+$/gu, "");

test("a finished job leaves the bench as files: exports and the pecha print file", { timeout: 300_000 }, async (t) => {
  const inputs = await generatedInputs(t, "make_main_road_inputs.py", "kelpa-e2e-inputs-");
  const out = await tempDir(t, "kelpa-e2e-exports-");
  const app = await openApp(t, { name: "export-pecha" });
  const { page, host } = app;

  const saveCalls = async () => (await host.calls()).filter((call) => call.kind === "dialog.save");
  const exports = page.getByRole("group", { name: "导出" });

  await host.queueAnswers({ kind: "dialog.open", result: [join(inputs, "pecha.pdf")] });
  await page.getByRole("button", { name: "选择文件" }).click();
  await shows(page.locator(".bench-filename", { hasText: "pecha.pdf" }));
  const jobId = (await host.invoke("list_jobs")).json.find((job) => job.name === "pecha.pdf").id;

  await t.test("while the job runs every export button is disabled and says why", async () => {
    const state = await page.locator(".bench-toolbar .badge").innerText();
    if (state === "已完成") return t.skip("the job finished before the bench was looked at");
    const buttons = exports.getByRole("button");
    assert.equal(await buttons.count(), 6);
    for (let i = 0; i < 6; i++) {
      assert.equal(await buttons.nth(i).isDisabled(), true);
      assert.equal(await buttons.nth(i).getAttribute("title"), "任务完成后才能导出");
    }
  });

  await eventually(async () => (await page.locator(".bench-toolbar .badge").innerText()) === "已完成", {
    timeout: RECOGNITION_MS,
    what: "the job to finish",
  });
  const job = await getJob(host, jobId);
  assert.match(job.text, TIBETAN, "the engine recognised Tibetan text");

  await t.test("the six formats in order, enabled with their hints once the job is done", async () => {
    const buttons = exports.getByRole("button");
    assert.deepEqual(await buttons.allInnerTexts(), ["Word", "纯文本", "Markdown", "JSONL", "CSV", "可搜索 PDF"]);
    const titles = [];
    for (let i = 0; i < 6; i++) {
      await eventually(async () => !(await buttons.nth(i).isDisabled()), { what: `button ${i} enabled` });
      titles.push(await buttons.nth(i).getAttribute("title"));
    }
    assert.deepEqual(titles, ["可直接编辑的 .docx", "只保留识别文字", "带页码分节", "每页一条，含行坐标", "每页一行，可导入表格", "原图 + 隐藏文字层"]);
  });

  await t.test("plain text, Markdown and Word are written where the save dialog points", async () => {
    const cases = [
      { label: "纯文本", file: "pecha.txt", filter: { name: "纯文本", extensions: ["txt"] } },
      { label: "Markdown", file: "notes/pecha.md", filter: { name: "Markdown", extensions: ["md"] } },
      { label: "Word", file: "pecha.docx", filter: { name: "Word", extensions: ["docx"] } },
    ];
    for (const [n, { label, file, filter }] of cases.entries()) {
      const target = join(out, file);
      await host.queueAnswers({ kind: "dialog.save", result: target });
      await exports.getByRole("button", { name: label }).click();
      const toast = await shows(page.locator(".toast", { hasText: `已导出 ${file.split("/").at(-1)}（` }));
      assert.ok(existsSync(target), `${target} was written`);
      const bytes = (await readFile(target)).length;
      assert.equal(await toast.innerText(), `已导出 ${file.split("/").at(-1)}（${Math.max(1, Math.round(bytes / 1024))} KB）`);
      const asked = (await saveCalls())[n].options;
      assert.equal(asked.defaultPath, `pecha.${filter.extensions[0]}`);
      assert.deepEqual(asked.filters, [filter]);
      if (n === 0) await app.screenshot("exported");
    }

    // Plain text: the pages' trimmed texts, a blank line between them.
    const expected = job.pages.map((p) => trimmed(p.text)).filter(Boolean).join("\n\n") + "\n";
    assert.equal(await readFile(join(out, "pecha.txt"), "utf-8"), expected);
    // Markdown: the job's name as the title, every page's text in its own section.
    const markdown = await readFile(join(out, "notes", "pecha.md"), "utf-8");
    assert.ok(markdown.startsWith("# pecha.pdf\n"), markdown.slice(0, 80));
    let at = 0;
    for (const p of job.pages) {
      const found = markdown.indexOf(trimmed(p.text), at);
      assert.ok(found > at, `page ${p.index} follows in order`);
      at = found;
    }
    assert.equal(markdown.match(/^## /gm)?.length, job.pages.length);
    // Word: a ZIP package whose document holds the recognised lines.
    const docx = await readFile(join(out, "pecha.docx"));
    assert.equal(docx.subarray(0, 4).toString("latin1"), "PK\u0003\u0004");
    const { names, entry } = readZip(join(out, "pecha.docx"), "word/document.xml");
    assert.ok(names.includes("[Content_Types].xml") && names.includes("word/document.xml"), names.join(", "));
    const firstLine = trimmed(job.text.split("\n").find((line) => TIBETAN.test(line)));
    assert.ok(entry.includes(firstLine), `document.xml holds "${firstLine}"`);
  });

  await t.test("a cancelled dialog exports nothing; a refused export is reported with its reason", async () => {
    await page.locator(".toast").waitFor({ state: "detached" });
    const before = (await saveCalls()).length;
    await host.queueAnswers({ kind: "dialog.save", result: null });
    await exports.getByRole("button", { name: "CSV" }).click();
    await eventually(async () => (await saveCalls()).length === before + 1, { what: "the dialog" });
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".toast").count(), 0, "no message for a cancelled dialog");

    // The folder of the chosen path is a file: the back end cannot create it.
    const blocker = join(out, "blocker");
    await writeFile(blocker, "not a folder");
    await host.queueAnswers({ kind: "dialog.save", result: join(blocker, "pecha.jsonl") });
    await exports.getByRole("button", { name: "JSONL" }).click();
    await shows(page.locator(".toast", { hasText: "导出失败：无法创建导出目录：" }));
    await eventually(async () => !(await exports.getByRole("button", { name: "JSONL" }).isDisabled()), { what: "the panel idle" });
    app.assertNoFaults();
  });

  let sideCount = 0;

  await t.test("recognised text with markup, edited into the first body line, stays text in the preview", async () => {
    // The first line of the sheet's body: what the sheet's margin panel holds is left out of the pecha.
    const first = (await getJob(host, jobId)).pages[0].lines.find((line) => line.kind !== "margin");
    await page.locator(`.bench-result [data-block="${first.id}"]`).click();
    const editor = await shows(page.getByRole("textbox", { name: /^第 1 页第 \d+ 块$/ }));
    await editor.fill(MARKED_UP);
    await editor.press("Control+Enter");
    await shows(page.locator(".toast", { hasText: "已保存" }));
    await editor.waitFor({ state: "detached" });

    await page.getByRole("tab", { name: "Pecha" }).click();
    await shows(page.getByRole("heading", { name: "Pecha 经页" }));
    await shows(page.getByText("经页预览", { exact: true }));
    const status = await shows(page.locator(".pecha-status", { hasText: "叶面 · Unicode 藏文排版" }));
    sideCount = Number((await status.innerText()).split(" ")[0]);
    assert.ok(sideCount >= 2, `${sideCount} sides`);
    assert.equal(await page.locator(".pecha-side").count(), sideCount);
    await shows(page.getByRole("img", { name: "Pecha ༡", exact: true }));
    assert.equal(await page.locator(".pecha-figure figcaption").nth(1).innerText(), "第 1 叶 · 反面");

    // The font the back end handed over is registered and loaded under the pecha's family.
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].some((face) => face.family.replace(/"/g, "") === "PechaTibetan" && face.status === "loaded");
    });
    assert.ok(loaded, "PechaTibetan is loaded");
    const texts = await page.locator(".pecha-side text").allTextContents();
    assert.ok(texts.join("").includes("<script>window.__injected=1</script>&ག"), "the markup is drawn as text");
    assert.equal(await page.locator(".pecha-embed script").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // Scrolling the sides leaves the page image and its highlighted block alone.
    const still = () =>
      page.evaluate(() => ({
        image: document.querySelector(".bench-image").scrollTop,
        active: [...document.querySelectorAll(".page-box.is-active")].map((box) => box.dataset.block),
      }));
    const before = await still();
    for (const share of [0.5, 1]) {
      await page.locator(".bench-result").evaluate(async (pane, part) => {
        pane.scrollTop = (pane.scrollHeight - pane.clientHeight) * part;
        await new Promise((done) => setTimeout(done, 150));
      }, share);
      assert.deepEqual(await still(), before);
    }
    await page.locator(".bench-result").evaluate((pane) => (pane.scrollTop = 0));
    await page.locator(".toast").waitFor({ state: "detached" });
    await app.screenshot("pecha");
  });

  await t.test("the options change the layout and the labels", async () => {
    await page.getByLabel("每面行数").selectOption("4");
    const status = page.locator(".pecha-status");
    await eventually(async () => Number((await status.innerText()).split(" ")[0]) > sideCount, { what: "more sides" });
    sideCount = Number((await status.innerText()).split(" ")[0]);
    await page.getByLabel("起始叶码").fill("10");
    await page.getByLabel("字母前缀").fill("ཀa");
    await shows(page.getByRole("img", { name: "Pecha ཀ༡༠", exact: true }));
    await shows(page.getByRole("img", { name: "Pecha ཀ༡༡", exact: true }));
    await page.getByLabel("镜像制版").check();
    assert.equal(await page.locator(".pecha-side > g[transform]").count(), sideCount);
    await page.getByLabel("镜像制版").uncheck();
    assert.equal(await page.locator(".pecha-figure figcaption").nth(2).innerText(), "第 11 叶 · 正面");
    await app.screenshot("pecha-options");
  });

  await t.test("the print file is saved, announced and handed to the system's browser", async () => {
    const target = join(out, "print", "pecha-pecha.html");
    await host.queueAnswers({ kind: "dialog.save", result: target });
    await page.getByRole("button", { name: "导出印刷版" }).click();
    await shows(page.locator(".toast", { hasText: "已生成印刷文件，可在浏览器中打印或保存 PDF" }));
    const calls = await host.calls();
    const asked = calls.filter((call) => call.kind === "dialog.save").at(-1).options;
    assert.deepEqual(asked, { defaultPath: "pecha-pecha.html", filters: [{ name: "打印文件", extensions: ["html"] }] });
    await eventually(async () => (await host.calls()).some((call) => call.kind === "opener.open" && call.target === target), {
      what: "the file opened",
    });

    const html = await readFile(target, "utf-8");
    const font = (await host.invoke("pecha_font")).json;
    assert.ok(font.length > 1000);
    assert.ok(html.includes(`src: url("data:font/ttf;base64,${font}") format("truetype")`), "the font is embedded whole");
    assert.ok(html.includes("<title>pecha.pdf · Pecha</title>"));
    assert.ok(html.includes("&lt;script&gt;window.__injected=1&lt;/script&gt;&amp;ག་&quot;ང&quot;&#39;།"), "the markup is escaped");
    assert.ok(!html.includes("<script"), "no script element in the file");
    assert.equal(html.match(/<section class="leaf">/g)?.length, sideCount);
    assert.ok(html.includes("height: 61mm") && html.includes("@page { size: 280mm 61mm; margin: 0; }"));
    assert.ok(html.includes(`pecha.pdf · ${sideCount} 叶面 · 正向印刷`));
    assert.match(html, /aria-label="Pecha ཀ༡༠"/);
    // The lines of the sides, read back as text, are the edited body lines of the sheets run on
    // (their margin panels left out): nothing lost, nothing added but the breaks between lines.
    const unescape = (text) =>
      text.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, "&");
    const drawnLines = [...html.matchAll(/<text x="84" [^>]*>([^<]*)<\/text>/g)].map((match) => unescape(match[1]));
    const edited = await getJob(host, jobId);
    const body = edited.pages.flatMap((p) => p.lines.filter((line) => line.kind !== "margin").map((line) => line.text)).join("");
    assert.ok(body.startsWith(MARKED_UP));
    assert.equal(drawnLines.join("").replace(/\s/g, ""), body.replace(/\s/g, ""));
    assert.ok(drawnLines.length > sideCount * 3, `${drawnLines.length} lines on ${sideCount} sides`);
  });

  await t.test("the print file opened in a browser draws every side in the embedded font", async () => {
    const viewer = await page.context().newPage();
    let dialogs = 0;
    viewer.on("dialog", (dialog) => {
      dialogs++;
      void dialog.dismiss();
    });
    await viewer.goto(pathToFileURL(join(out, "print", "pecha-pecha.html")).href);
    const drawn = await viewer.evaluate(async () => {
      await document.fonts.ready;
      const leaf = document.querySelector(".leaf").getBoundingClientRect();
      return {
        sides: document.querySelectorAll(".leaf svg").length,
        font: [...document.fonts].some((face) => face.family.replace(/"/g, "") === "PechaTibetan" && face.status === "loaded"),
        injected: window.__injected,
        ratio: leaf.width / leaf.height,
        button: document.querySelector(".tools button").textContent,
      };
    });
    assert.equal(drawn.sides, sideCount);
    assert.equal(drawn.font, true);
    assert.equal(drawn.injected, undefined);
    assert.equal(drawn.button, "打印 / 保存 PDF");
    assert.ok(Math.abs(drawn.ratio - 280 / 61) < 0.05, `leaf ratio ${drawn.ratio}`);
    assert.equal(dialogs, 0);
    await viewer.screenshot({ path: join(ARTIFACTS_DIR, "export-pecha-print-file.png"), fullPage: false });
    await viewer.close();
    app.assertNoFaults();
  });
});
