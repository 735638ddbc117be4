#!/usr/bin/env node
// How long the window blocks with a large history: the longest task of each step a user takes with
// 1,000, 5,000 and 10,000 jobs. See bench/README.md ("The window with a long history").
//
//   node bench/ui_lists_bench.mjs [--jobs 1000,5000,10000] [--build build] [--ui ui/dist]
//                                 [--width 1280] [--height 860] [--keep]
//
// For each size a data folder is generated in a fresh temporary folder (finished jobs of four pages
// each, named as scanned volumes are; one book holding 50 of them, every other job of its entry
// offered to it), the browser-test host serves it with the built front end, and Debian's Chromium,
// driven by playwright-core, goes through the steps. A step's figure is the longest task the page
// ran during it (the Long Tasks API reports tasks of 50 ms and more; "<50" means none did), with the
// wall time the step took until its result showed.
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..");
const require = createRequire(join(repo, "tests", "e2e", "package.json"));
const { chromium } = require("playwright-core");

function options(argv) {
  const found = { jobs: [1000, 5000, 10000], build: join(repo, "build"), ui: join(repo, "ui", "dist"), width: 1280, height: 860, keep: false };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    const value = () => argv[++i];
    if (key === "--jobs") found.jobs = value().split(",").map(Number);
    else if (key === "--build") found.build = resolve(value());
    else if (key === "--ui") found.ui = resolve(value());
    else if (key === "--width") found.width = Number(value());
    else if (key === "--height") found.height = Number(value());
    else if (key === "--keep") found.keep = true;
    else throw new Error(`unknown option ${key}; see the head of this file`);
  }
  return found;
}

const BOOK_FILES = 50;
const PAGES = 4;

function hex(n, width) {
  return n.toString(16).padStart(width, "0");
}

function iso(seconds) {
  return new Date(Date.UTC(2024, 0, 1) + seconds * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
}

/** One finished job of four pages, as the back end stores it. */
function jobRecord(n, mode) {
  const id = `job_${hex(n, 32)}`;
  const series = ["TCCG", "BDRC", "NGMPP", "ACIP"][n % 4];
  const name = `${series}-${String(Math.floor(n / 100)).padStart(3, "0")}-vol-${String(n).padStart(5, "0")}.pdf`;
  const created = iso(n * 60);
  const pages = [];
  for (let index = 1; index <= PAGES; index++) {
    pages.push({
      index,
      state: "done",
      text: `ཀ་ཁ་ག་ང་། ${n}-${index}`,
      lines: [{ id: `b${index}`, text: `ཀ་ཁ་ག་ང་། ${n}-${index}`, bbox: { x: 10, y: 10, w: 400, h: 40 } }],
      error: null,
      dimensions: { width: 1240.0, height: 1754.0 },
      segmentation: null,
    });
  }
  const record = {
    id,
    owner: "local",
    name,
    kind: "pdf",
    mode,
    state: "done",
    createdAt: created,
    updatedAt: created,
    totalPages: PAGES,
    donePages: PAGES,
    pages,
    text: pages.map((page) => page.text).join("\n\n"),
    error: null,
    expiresAt: 0,
  };
  return { id, name, record };
}

/** A data folder of `count` jobs and one book of 50 of them; answers the book's title. */
async function makeDataFolder(dir, count) {
  await mkdir(join(dir, "jobs"), { recursive: true });
  const bookJobs = [];
  const batch = [];
  for (let n = 1; n <= count; n++) {
    // Every tenth job came through the other entry.
    const job = jobRecord(n, n % 10 === 0 ? "tibetan" : "books");
    if (bookJobs.length < BOOK_FILES && job.record.mode === "books") bookJobs.push(job.id);
    batch.push(
      mkdir(join(dir, "jobs", job.id)).then(() => writeFile(join(dir, "jobs", job.id, "job.json"), JSON.stringify(job.record, null, 2))),
    );
    if (batch.length >= 200) await Promise.all(batch.splice(0));
  }
  await Promise.all(batch);
  const bookId = `book_${hex(1, 32)}`;
  const title = "五十册";
  await mkdir(join(dir, "books", bookId), { recursive: true });
  await writeFile(
    join(dir, "books", bookId, "book.json"),
    JSON.stringify({ id: bookId, title, mode: "books", createdAt: iso(0), updatedAt: iso(0), jobIds: bookJobs, version: 1 }, null, 2),
  );
  return title;
}

async function startHost(testhost, ui, dataDir, home) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("KELPA_OCR_")));
  const child = spawn(testhost, [ui], {
    env: { ...clean, XDG_DATA_HOME: home, KELPA_OCR_DATA_DIR: dataDir, KELPA_OCR_API_PORT: "0" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((done, failed) => {
    const timer = setTimeout(() => failed(new Error("the test host did not start within 120 s")), 120_000);
    lines.on("line", (line) => {
      const match = /^LISTENING (\S+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        done(match[1]);
      }
    });
    child.once("exit", (code) => failed(new Error(`the test host ended (code ${code})`)));
  });
  return {
    url,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
    },
  };
}

/** Collects the page's long tasks from now on; `take()` answers them and starts afresh. */
async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    }).observe({ type: "longtask" });
  });
  return async () =>
    page.evaluate(() => {
      const tasks = window.__longTasks;
      window.__longTasks = [];
      return tasks;
    });
}

/** Waits until the page ran no long task for `quiet` ms (at most `limit`). */
async function settle(page, quiet = 400, limit = 10_000) {
  await page.evaluate(
    ({ quiet, limit }) =>
      new Promise((done) => {
        const start = performance.now();
        let last = performance.now();
        const seen = window.__longTasks.length;
        let count = seen;
        const check = () => {
          if (window.__longTasks.length !== count) {
            count = window.__longTasks.length;
            last = performance.now();
          }
          if (performance.now() - last >= quiet || performance.now() - start > limit) done();
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    { quiet, limit },
  );
}

const heapMiB = (page) => page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : NaN));
const domNodes = (page) => page.evaluate(() => document.getElementsByTagName("*").length);

async function runSize(options, count) {
  const root = await mkdtemp(join(tmpdir(), "kelpa-ui-bench-"));
  const dataDir = join(root, "data");
  const made = Date.now();
  const bookTitle = await makeDataFolder(dataDir, count);
  const host = await startHost(join(options.build, "tools", "testhost", "kelpa-ocr-testhost"), options.ui, dataDir, join(root, "home"));
  const started = Date.now();
  const profile = join(root, "chromium");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--enable-precise-memory-info"],
    viewport: { width: options.width, height: options.height },
    deviceScaleFactor: 1,
    locale: "zh-CN",
  });
  context.setDefaultTimeout(60_000);
  const page = context.pages()[0] ?? (await context.newPage());
  const rows = [];
  try {
    await page.goto(host.url);
    await page.getByRole("navigation").waitFor();
    const take = await watchLongTasks(page);
    /** Runs one step; its figure is the longest task and the time until `done` resolved. */
    const step = async (name, act, note = "") => {
      await take();
      const begin = Date.now();
      await act();
      const wall = Date.now() - begin;
      await settle(page);
      const tasks = await take();
      rows.push({ name, longest: tasks.length ? Math.max(...tasks) : 0, tasks: tasks.length, wall, note });
    };
    const nav = page.getByRole("navigation");
    const firstRow = page.getByText(/vol-\d{5}\.pdf/).first();

    await step("打开历史", async () => {
      await nav.getByRole("button", { name: "历史", exact: true }).click();
      await firstRow.waitFor();
    });
    const heapBefore = await heapMiB(page);
    await step("全部显示", async () => {
      await page.getByRole("combobox", { name: "每页条数" }).selectOption({ label: "全部显示" });
      await page.waitForTimeout(50);
      await firstRow.waitFor();
    });
    const heapAfter = await heapMiB(page);
    rows.at(-1).note = `+${(heapAfter - heapBefore).toFixed(0)} MiB, ${await domNodes(page)} 个元素`;

    const search = page.getByRole("searchbox", { name: "搜索文件名" });
    const typed = "vol-00042";
    const perKey = [];
    await take();
    for (const key of typed) {
      await search.press(key === "-" ? "Minus" : key);
      await settle(page, 200);
      const tasks = await take();
      perKey.push(tasks.length ? Math.max(...tasks) : 0);
    }
    rows.push({
      name: `搜索：逐键输入 ${typed.length} 键`,
      longest: Math.max(...perKey),
      tasks: perKey.filter((ms) => ms > 0).length,
      wall: 0,
      note: `每键最长 ${perKey.map((ms) => (ms ? ms.toFixed(0) : "<50")).join(" ")}`,
    });
    await step("清空搜索", async () => {
      await search.fill("");
      await firstRow.waitFor();
    });

    const box = await firstRow.boundingBox();
    const scrolled = [];
    await take();
    for (let i = 0; i < 20; i++) {
      await page.mouse.move(box.x + 20, box.y + 40);
      await page.mouse.wheel(0, 600);
      await settle(page, 150);
      const tasks = await take();
      scrolled.push(tasks.length ? Math.max(...tasks) : 0);
    }
    rows.push({
      name: "滚动 20 步（每步 600 px）",
      longest: Math.max(...scrolled),
      tasks: scrolled.filter((ms) => ms > 0).length,
      wall: 0,
      note: `${scrolled.filter((ms) => ms > 0).length} 步有长任务`,
    });

    await step("打开书库", async () => {
      await nav.getByRole("button", { name: "电子书", exact: true }).click();
      await page.getByRole("tab", { name: "多册书库" }).click();
      await page.getByRole("button", { name: new RegExp(bookTitle) }).waitFor();
    });
    await step(`选中 ${BOOK_FILES} 个文件的书`, async () => {
      await page.getByRole("button", { name: new RegExp(bookTitle) }).click();
      await page.getByText(`${BOOK_FILES}. `, { exact: false }).first().waitFor();
    });
    // The job picker of a book: a searchable list (a select of every job before).
    const picker = page.getByRole("combobox", { name: "加入文件" });
    if ((await picker.count()) > 0 && (await picker.evaluate((element) => element.tagName)) === "INPUT") {
      await step("加入文件：搜索", async () => {
        await picker.click();
        await picker.pressSequentially("vol-0099");
        await page.getByRole("listbox", { name: "可加入的任务" }).getByRole("option").first().waitFor();
      });
    }
  } finally {
    await context.close();
    await host.stop();
    if (!options.keep) await rm(root, { recursive: true, force: true });
    else console.log(`kept ${root}`);
  }
  return { count, rows, made: started - made };
}

const chosen = options(process.argv.slice(2));
if (!existsSync(join(chosen.ui, "index.html"))) throw new Error(`no front-end bundle in ${chosen.ui}`);
for (const count of chosen.jobs) {
  const { rows } = await runSize(chosen, count);
  console.log(`\n${count.toLocaleString("en-US")} 个任务，窗口 ${chosen.width}×${chosen.height}`);
  console.log("| 步骤 | 最长任务 ms | 长任务数 | 用时 ms | 备注 |");
  console.log("|---|---|---|---|---|");
  for (const row of rows) {
    const longest = row.longest ? row.longest.toFixed(0) : "<50";
    console.log(`| ${row.name} | ${longest} | ${row.tasks} | ${row.wall || ""} | ${row.note} |`);
  }
}
