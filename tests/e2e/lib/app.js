// One browser test's world: a test host, Debian's Chromium with a fresh profile, and the page
// opened with the host's token. Everything is stopped when the test ends.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { ARTIFACTS_DIR, startHost } from "./host.js";

export const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** The failure text of every request of a page that has no host (the page's bridge protocol). */
export const NO_HOST_TEXT = "无法连接程序后端：页面没有在 Kelpa OCR 中打开";

/** How long a test waits for something to show; the first engine start takes about a second. */
export const SHOW_TIMEOUT_MS = 20_000;

/**
 * Starts Chromium with a fresh profile folder; `close` removes it again. `env` adds to the browser's
 * environment (FONTCONFIG_FILE, say); `timezoneId` sets the page's clock zone.
 */
export async function launchBrowser({ viewport = { width: 1280, height: 800 }, colorScheme = "light", env, timezoneId } = {}) {
  const profile = await mkdtemp(join(tmpdir(), "kelpa-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    deviceScaleFactor: 1,
    colorScheme,
    locale: "zh-CN",
    ...(env ? { env: { ...process.env, ...env } } : {}),
    ...(timezoneId ? { timezoneId } : {}),
  });
  context.setDefaultTimeout(SHOW_TIMEOUT_MS);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Starts a host and a browser for the test `t` and opens the page.
 * @param {import("node:test").TestContext} t
 * @param {{ name: string, env?: Record<string,string>, browserEnv?: Record<string,string>,
 *           viewport?: {width:number,height:number}, colorScheme?: "light"|"dark",
 *           timezoneId?: string, address?: (host) => string }} options
 *   `env` adds to the host's environment, `browserEnv` to the browser's; `timezoneId` sets the page's
 *   clock zone; `address` picks the page's address (default: the host's LISTENING address, token
 *   included).
 */
export async function openApp(t, { name, env, browserEnv, viewport, colorScheme, timezoneId, address } = {}) {
  const host = await startHost(name, { env });
  let browser;
  let page;
  // The browser goes first, so that the page never sees its host vanish. The page as it was at the
  // end stays as artifacts/<name>.last.png: the picture of a failure.
  t.after(async () => {
    if (page) await page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.last.png`), fullPage: true }).catch(() => {});
    if (browser) await browser.close();
    await host.stop();
  });
  browser = await launchBrowser({ viewport, colorScheme, env: browserEnv, timezoneId });
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  // Uncaught exceptions and refused content (the page's own security policy) are faults of the page.
  const faults = [];
  page.on("pageerror", (error) => faults.push(`uncaught: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy/i.test(message.text())) faults.push(message.text());
  });
  await page.goto(address ? address(host) : host.url);

  return {
    host,
    page,
    /** Saves artifacts/<name>-<label>.png (or <name>.png) of the whole page. */
    async screenshot(label) {
      await page.evaluate(() => document.fonts.ready);
      const file = label ? `${name}-${label}.png` : `${name}.png`;
      await page.screenshot({ path: join(ARTIFACTS_DIR, file), fullPage: true });
    },
    /** Fails when the page threw or refused content so far. */
    assertNoFaults() {
      assert.deepEqual(faults, [], "the page reported faults");
    },
    /** A bridge request sent from the page's own origin, as its loopback transport sends it. */
    async bridgeFromPage(request, { token = host.token } = {}) {
      return page.evaluate(
        async ({ request, token }) => {
          const headers = { "Content-Type": "application/json" };
          if (token !== null) headers["X-Kelpa-Token"] = token;
          const response = await fetch("/__bridge", { method: "POST", headers, body: JSON.stringify(request) });
          return { status: response.status, body: await response.text() };
        },
        { request, token },
      );
    },
  };
}

/**
 * Steps of one test, run as its subtests in order: once a step has failed, the later ones, which
 * build on what it should have left, are skipped with a note instead of failing for it. A step is
 * `step(name, run)` or `step(name, options, run)` with the subtest's options (a timeout, say).
 * @param {import("node:test").TestContext} t
 */
export function stepsOf(t) {
  let failed = false;
  return (name, options, run) => {
    if (typeof options === "function") [options, run] = [{}, options];
    return t.test(name, { ...options, skip: failed ? "an earlier step failed" : false }, async () => {
      try {
        await run();
      } catch (error) {
        failed = true;
        throw error;
      }
    });
  };
}

/** Waits until `locator` shows, and answers it. */
export async function shows(locator) {
  await locator.waitFor({ state: "visible" });
  return locator;
}

/** Polls `probe` until it answers a truthy value; answers that value. */
export async function eventually(probe, { timeout = SHOW_TIMEOUT_MS, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}
