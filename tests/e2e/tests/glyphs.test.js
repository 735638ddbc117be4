// The page's Chinese and Tibetan text is drawn with faces that have its characters, not with the
// missing-glyph box: every view of the sidebar in Chinese and in Tibetan. With every Chinese face
// hidden from the browser, as on a machine without one, the same check finds the boxes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { eventually, openApp, shows } from "../lib/app.js";
import { invokeOk } from "../lib/bridge.js";
import { assertGlyphsDrawn, glyphReport, hiddenFacesEnvironment } from "../lib/glyphs.js";

/** Opens each view of the sidebar in turn and hands it to `look` with the link's label. */
async function everyView(page, look) {
  const links = page.locator("nav.sidebar button.sidebar-link");
  await shows(links.first());
  const count = await links.count();
  assert.ok(count >= 4, `the sidebar has ${count} links`);
  for (let index = 0; index < count; index += 1) {
    const link = links.nth(index);
    const label = await link.innerText();
    await link.click();
    await eventually(async () => (await link.getAttribute("aria-current")) === "page", { what: `the view ${label}` });
    await look(label);
  }
}

test("every view draws its Chinese labels, and in Tibetan its Tibetan ones, with real faces", { timeout: 240_000 }, async (t) => {
  const app = await openApp(t, { name: "glyphs" });
  const { page, host } = app;

  await t.test("Chinese", async () => {
    await everyView(page, (label) => assertGlyphsDrawn(page, "han", label));
    await app.screenshot("zh");
  });

  await t.test("Tibetan", async () => {
    await invokeOk(host, "set_locale", { locale: "bo" });
    await page.reload();
    await shows(page.locator(".locale-bo"));
    await everyView(page, (label) => assertGlyphsDrawn(page, "tibetan", label));
    await app.screenshot("bo");
  });
});

test("with the Chinese and Tibetan system faces hidden, the Chinese labels are found drawn as boxes", { timeout: 120_000 }, async (t) => {
  const app = await openApp(t, {
    name: "glyphs-hidden-faces",
    browserEnv: await hiddenFacesEnvironment(t, ["zh-cn", "bo"]),
  });
  const { page, host } = app;
  await invokeOk(host, "set_locale", { locale: "bo" });
  await page.reload();
  await shows(page.locator(".locale-bo"));

  const report = await glyphReport(page);
  await app.screenshot();
  assert.equal(report.references, true);
  // A few signs of the Chinese set (full-width brackets and the like) have faces elsewhere.
  assert.ok(report.missing.han > report.checked.han / 2, `Chinese drawn without a Chinese face: ${JSON.stringify(report)}`);
  assert.ok(report.examples.some((example) => example.script === "han" && /[\u4e00-\u9fff]/u.test(example.char)));
  // The page brings its own Tibetan faces: its Tibetan labels stay drawn.
  assert.ok(report.checked.tibetan > 0);
  assert.equal(report.missing.tibetan, 0, JSON.stringify(report.examples));

  // Tibetan text in a family the page does not bring has no face left to draw it.
  await page.evaluate(() => {
    const line = document.createElement("p");
    line.style.fontFamily = "sans-serif";
    line.textContent = "བཀྲ་ཤིས་";
    document.body.replaceChildren(line);
  });
  const tibetan = await glyphReport(page);
  // Seven distinct characters, the vowel sign and the subjoined letter among them.
  assert.deepEqual([tibetan.checked, tibetan.missing], [{ han: 0, tibetan: 7 }, { han: 0, tibetan: 7 }],
    JSON.stringify(tibetan));
});
