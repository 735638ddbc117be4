// Runs doc_page.html to its end in Debian's Chromium, headless, as a user would:
// the page is served from this machine by `python3 -m http.server`, the file is
// chosen in its file field, and the button starts it. Prints the page's log and
// writes a screenshot.
//
//   node bench/umi_clients/run_page.mjs FILE [--api http://127.0.0.1:1224] [--origin localhost]
//        [--screenshot page.png]
//
// playwright-core comes from tests/e2e/node_modules (scripts/bootstrap.sh installs it).
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "node:net";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "..", "tests", "e2e", "package.json"));
const { chromium } = require("playwright-core");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args.splice(at, 2)[1] : fallback;
};
const api = option("--api", "http://127.0.0.1:1224");
const originHost = option("--origin", "127.0.0.1");
const screenshot = option("--screenshot", "doc_page.png");
const file = args[0];
if (!file) {
  console.error("usage: node run_page.mjs FILE [--api URL] [--origin 127.0.0.1|localhost] [--screenshot PNG]");
  process.exit(2);
}

const freePort = () =>
  new Promise((done) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });

const port = await freePort();
const pages = spawn("/usr/bin/python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1", "--directory", here], {
  stdio: "ignore",
});
let browser;
try {
  for (let i = 0; i < 50; i++) {
    try {
      await fetch(`http://127.0.0.1:${port}/doc_page.html`);
      break;
    } catch {
      await new Promise((done) => setTimeout(done, 100));
    }
  }
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = await browser.newPage();
  page.on("console", (message) => console.log("console:", message.text()));
  const address = `http://${originHost}:${port}/doc_page.html`;
  await page.goto(address);
  await page.fill("#api", api);
  await page.setInputFiles("#file", resolve(file));
  await page.click("#run");
  await page.waitForFunction(() => window.demoResult !== undefined, null, { timeout: 3_600_000, polling: 500 });
  const result = await page.evaluate(() => window.demoResult);
  console.log(`page ${address}, API ${api}`);
  console.log(await page.textContent("#log"));
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log("screenshot:", screenshot);
  if (!result.ok) process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  pages.kill("SIGTERM");
}
