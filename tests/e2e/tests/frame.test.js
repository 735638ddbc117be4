// The application frame in a real browser against the real back end: top bar, sidebar, main area,
// the two locales, a narrow window and the dark scheme.
import assert from "node:assert/strict";
import { test } from "node:test";
import { eventually, openApp, shows } from "../lib/app.js";

const SIDEBAR_ZH = {
  recognize: ["木刻版（经版）", "藏文书籍（混合排版）"],
  workspace: ["电子书", "历史", "指南"],
  settings: "设置",
};

const SIDEBAR_BO = {
  recognize: ["ཤིང་པར་གྱི་ཡི་གེ།", "དཔེ་དེབ་ཀྱི་ཡི་གེ།"],
  workspace: ["གློག་དཔེ།", "ལོ་རྒྱུས།", "ལམ་སྟོན།"],
  settings: "སྒྲིག་འགོད།",
};

/** The sidebar as the page draws it, in the given locale's words. */
async function checkSidebar(page, { labels, pipeline, library, current }) {
  const nav = await shows(page.getByRole("navigation", { name: "主导航" }));
  const recognize = nav.getByRole("list", { name: pipeline });
  const workspace = nav.getByRole("list", { name: library });
  assert.deepEqual(await recognize.getByRole("button").allInnerTexts(), labels.recognize);
  assert.deepEqual(await workspace.getByRole("button").allInnerTexts(), labels.workspace);
  await shows(nav.getByRole("button", { name: labels.settings, exact: true }));
  // The section label "识别" and the local note have no Tibetan text: they stay Chinese.
  await shows(nav.getByText("识别", { exact: true }));
  await shows(nav.getByText("本机 tesseract 藏文识别 · 文件留在本地"));
  const active = nav.getByRole("button", { name: current, exact: true });
  assert.equal(await active.getAttribute("aria-current"), "page");
  assert.equal(await nav.locator("[aria-current=page]").count(), 1);
}

async function checkTopBar(page, { caption, connected }) {
  const bar = await shows(page.getByRole("banner"));
  await shows(bar.getByText("Kelpa OCR", { exact: true }));
  await shows(bar.getByText(caption, { exact: true }));
  await shows(bar.getByText(connected, { exact: true }));
}

/** Relative luminance of a CSS rgb()/rgba() colour, 0 (black) to 1 (white). */
function luminance(color) {
  const [r, g, b] = color.match(/[\d.]+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

async function pageColors(page) {
  return page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const main = getComputedStyle(document.querySelector("main"));
    return { background: body.backgroundColor, text: main.color };
  });
}

test("the frame in Chinese, then in Tibetan after set_locale", async (t) => {
  const app = await openApp(t, { name: "frame-locales" });
  const { page } = app;

  await checkTopBar(page, { caption: "藏文数字化工作台", connected: "引擎已连接" });
  await checkSidebar(page, { labels: SIDEBAR_ZH, pipeline: "识别入口", library: "工作区", current: "木刻版（经版）" });
  const main = await shows(page.getByRole("main"));
  await shows(main.getByRole("heading", { name: "木刻版（经版）", level: 1 }));
  await shows(main.getByRole("button", { name: "选择文件" }));
  assert.match(await page.locator("html").getAttribute("lang"), /^zh/);
  await app.screenshot("zh");

  // The guide is a view like the others: its link becomes the current one.
  await page.getByRole("button", { name: "指南", exact: true }).click();
  await shows(main.getByRole("heading", { name: "使用指南" }));
  assert.equal(await page.getByRole("button", { name: "指南", exact: true }).getAttribute("aria-current"), "page");
  await app.screenshot("zh-guide");

  const answer = await app.bridgeFromPage({ kind: "invoke", cmd: "set_locale", args: { locale: "bo" } });
  assert.equal(answer.status, 200);
  assert.equal(JSON.parse(answer.body).locale, "bo");
  await page.reload();

  await checkTopBar(page, { caption: "藏文数字化工作台", connected: "འཕྲུལ་ཆས་སྦྲེལ་ཟིན།" });
  await checkSidebar(page, {
    labels: SIDEBAR_BO,
    pipeline: "ངོས་འཛིན་གདམ་ག།",
    library: "ལས་ཀའི་ས་ཁོངས།",
    current: "ཤིང་པར་གྱི་ཡི་གེ།",
  });
  await shows(page.getByTitle("བོད་ཡིག་ཤིང་པར་རིང་པོ།"));
  await shows(page.getByTitle("དེང་རབས་དཔེ་དེབ་ཀྱི་ངོས་འཛིན།"));
  assert.equal(await page.locator("html").getAttribute("lang"), "bo");
  assert.equal(await page.locator("html").getAttribute("data-locale"), "bo");
  assert.equal(await page.locator(".locale-root.locale-bo").count(), 1);
  // The Tibetan labels are drawn with one of the bundled Uchen faces, not a fallback.
  const tibetanFaces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family);
  });
  assert.ok(
    tibetanFaces.some((family) => /tibetan|uchen/i.test(family)),
    `no Tibetan face loaded: ${tibetanFaces.join(", ")}`,
  );
  await app.screenshot("bo");
  app.assertNoFaults();
});

test("the frame at 900 pixels wide, in both locales", async (t) => {
  for (const locale of ["zh", "bo"]) {
    await t.test(locale, async (t) => {
      const app = await openApp(t, { name: `frame-900-${locale}`, viewport: { width: 900, height: 720 } });
      const { page } = app;
      if (locale === "bo") {
        assert.equal((await app.bridgeFromPage({ kind: "invoke", cmd: "set_locale", args: { locale } })).status, 200);
        await page.reload();
      }
      const labels = locale === "zh" ? SIDEBAR_ZH : SIDEBAR_BO;
      await checkTopBar(page, {
        caption: "藏文数字化工作台",
        connected: locale === "zh" ? "引擎已连接" : "འཕྲུལ་ཆས་སྦྲེལ་ཟིན།",
      });
      const nav = await shows(page.getByRole("navigation", { name: "主导航" }));
      const main = await shows(page.getByRole("main"));
      await shows(main.getByRole("heading", { name: "木刻版（经版）", level: 1 }));
      // Every link is on screen and nothing pushes the page sideways.
      for (const label of [...labels.recognize, ...labels.workspace, labels.settings]) {
        const box = await (await shows(nav.getByRole("button", { name: label, exact: true }))).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 900, `${label} lies outside the window: ${JSON.stringify(box)}`);
      }
      const widths = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
      assert.ok(widths.scroll <= widths.client, `the page scrolls sideways: ${JSON.stringify(widths)}`);
      const mainBox = await main.boundingBox();
      const navBox = await nav.boundingBox();
      assert.ok(mainBox.width >= 500, `the main area is squeezed to ${mainBox.width} px`);
      assert.ok(navBox.x + navBox.width <= mainBox.x + 1, "the sidebar overlaps the main area");
      await app.screenshot();
      app.assertNoFaults();
    });
  }
});

test("light and dark schemes", async (t) => {
  const cases = [
    { scheme: "light", dark: false },
    { scheme: "dark", dark: true },
  ];
  for (const { scheme, dark } of cases) {
    await t.test(scheme, async (t) => {
      const app = await openApp(t, { name: `frame-${scheme}`, colorScheme: scheme });
      const { page } = app;
      await checkTopBar(page, { caption: "藏文数字化工作台", connected: "引擎已连接" });
      await shows(page.getByRole("main").getByRole("heading", { name: "木刻版（经版）" }));
      const colors = await pageColors(page);
      const background = luminance(colors.background);
      const text = luminance(colors.text);
      if (dark) assert.ok(background < 0.1 && text > 0.5, `not a dark scheme: ${JSON.stringify(colors)}`);
      else assert.ok(background > 0.7 && text < 0.2, `not a light scheme: ${JSON.stringify(colors)}`);
      await app.screenshot();
      app.assertNoFaults();
    });
  }
});

test("the page opens the event stream with its token", async (t) => {
  const app = await openApp(t, { name: "frame-events" });
  await shows(app.page.getByRole("main").getByRole("heading", { name: "木刻版（经版）" }));
  // The page listens to "update-progress" from the start, so its stream is open; the host counts the streams an event went to.
  await eventually(async () => (await app.host.pushEvent("e2e-probe", null)).json.delivered >= 1, {
    what: "the page's event stream",
  });
  await app.screenshot();
  app.assertNoFaults();
});
