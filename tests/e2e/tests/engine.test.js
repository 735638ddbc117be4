// The engine banner against a back end whose interpreter does not exist, or stops existing.
import assert from "node:assert/strict";
import { readdir, readFile, mkdtemp, rm, symlink } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { openApp, shows } from "../lib/app.js";

const MISSING_PYTHON = "/nonexistent/kelpa-e2e/python3";

test("with the engine unavailable the banner shows the error, and 重新连接 probes again", async (t) => {
  const app = await openApp(t, { name: "engine-unavailable", env: { KELPA_OCR_PYTHON: MISSING_PYTHON } });
  const { page } = app;

  const topBar = page.getByRole("banner");
  await shows(topBar.getByText("引擎未连接", { exact: true }));
  const banner = await shows(page.getByRole("main").getByRole("region", { name: "引擎未连接" }));
  await shows(banner.getByRole("heading", { name: "引擎未连接" }));
  // The back end's own sentence, unchanged: which program was looked for and what to install.
  const detail = await shows(banner.getByText(MISSING_PYTHON));
  assert.equal(
    await detail.textContent(),
    `OCR 引擎进程已退出：找不到 Python 解释器 ${MISSING_PYTHON}。请安装识别引擎需要的软件包` +
      "（sudo apt install python3 python3-fitz python3-pil tesseract-ocr tesseract-ocr-bod），或用环境变量 KELPA_OCR_PYTHON 指定一个解释器",
  );
  // One low strip: the view below keeps its room.
  const strip = await banner.boundingBox();
  assert.ok(strip.height <= 64, `the banner is ${strip.height} px high`);
  // engine_status fails the same way: no status banner, only the engine banner.
  assert.equal(await page.getByRole("main").getByRole("listitem").count(), 0);
  await app.screenshot();

  // Every text the top bar's indicator takes from now on, and whether the banner stood meanwhile.
  await page.evaluate(() => {
    const status = document.querySelector(".connection-status [aria-live]");
    window.__statusTexts = [];
    new MutationObserver(() => {
      window.__statusTexts.push({ text: status.textContent, banner: !!document.querySelector("main [role=region], main section[aria-labelledby]") });
    }).observe(status, { childList: true, characterData: true, subtree: true });
  });
  await banner.getByRole("button", { name: "重新连接" }).click();
  await page.waitForFunction(() => window.__statusTexts.some((entry) => entry.text === "引擎未连接"));
  const seen = await page.evaluate(() => window.__statusTexts);
  assert.deepEqual(
    seen.map((entry) => entry.text),
    ["正在连接…", "引擎未连接"],
    `the indicator went through ${JSON.stringify(seen)}`,
  );
  assert.equal(seen[0].banner, false, "the banner stood while connecting");
  await shows(banner.getByText(MISSING_PYTHON));
  await app.screenshot("after-retry");
  app.assertNoFaults();
});

/** The processes below `root` whose command line contains `needle`. */
async function descendants(root, needle) {
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => null);
    if (!stat) continue;
    parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
  }
  const below = (pid) => {
    for (let at = parents.get(pid); at; at = parents.get(at)) if (at === root) return true;
    return false;
  };
  const found = [];
  for (const pid of parents.keys()) {
    if (!below(pid)) continue;
    const command = await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "");
    if (command.includes(needle)) found.push(pid);
  }
  return found;
}

test("an engine that dies and cannot start again shows in the frame within seconds, and so does its return", async (t) => {
  // The interpreter is a link that the test takes away and puts back.
  const folder = await mkdtemp(join(tmpdir(), "kelpa-e2e-python-"));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const python = join(folder, "python3");
  await symlink("/usr/bin/python3", python);
  const app = await openApp(t, { name: "engine-dies", env: { KELPA_OCR_PYTHON: python } });
  const { page, host } = app;
  const topBar = page.getByRole("banner");
  await shows(topBar.getByText("引擎已连接", { exact: true }));

  await rm(python);
  const engines = await descendants(host.pid, "worker.py");
  assert.ok(engines.length > 0, "no engine process found below the host");
  for (const pid of engines) process.kill(pid, "SIGKILL");
  const died = Date.now();
  await shows(topBar.getByText("引擎未连接", { exact: true }));
  const banner = await shows(page.getByRole("main").getByRole("region", { name: "引擎未连接" }));
  await shows(banner.getByText(python));
  assert.ok(Date.now() - died < 8000, `the frame took ${Date.now() - died} ms to show the engine gone`);
  await app.screenshot("gone");

  await symlink("/usr/bin/python3", python);
  await shows(topBar.getByText("引擎已连接", { exact: true }));
  assert.equal(await page.getByRole("main").getByRole("region", { name: "引擎未连接" }).count(), 0);
  app.assertNoFaults();
});
