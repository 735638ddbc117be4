// Whether the page draws its Chinese and Tibetan characters with a face that has them: the window's
// own glyph probe (src/shell/glyph_probe.js, which the desktop self-test runs too) in a browser page,
// and a fontconfig set-up that hides the faces of some languages from a browser, as on a machine
// without them.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { E2E_DIR } from "./host.js";

const PROBE = readFileSync(resolve(E2E_DIR, "..", "..", "src", "shell", "glyph_probe.js"), "utf8");

/**
 * The probe's report of what the page shows now: {references, checked: {han, tibetan},
 * missing: {han, tibetan}, examples}; `missing` counts the characters drawn as the missing-glyph box.
 */
export function glyphReport(page) {
  return page.evaluate(`(${PROBE})()`);
}

/** Fails unless the page shows characters of `script` and draws none of its text as boxes. */
export async function assertGlyphsDrawn(page, script, where) {
  const report = await glyphReport(page);
  assert.equal(report.references, true, `${where}: the missing-glyph box cannot be told apart`);
  assert.deepEqual(report.missing, { han: 0, tibetan: 0 },
    `${where}: characters drawn as the missing-glyph box: ${JSON.stringify(report.examples)}`);
  assert.ok(report.checked[script] > 0, `${where}: no ${script} text on screen (${JSON.stringify(report.checked)})`);
  return report;
}

/**
 * The browser environment in which every installed face of the fontconfig `languages` (such as
 * "zh-cn", "bo") is hidden: a fontconfig file that takes the system's and rejects those faces. The
 * file goes when the test `t` ends.
 */
export async function hiddenFacesEnvironment(t, languages) {
  const folder = await mkdtemp(join(tmpdir(), "kelpa-e2e-fonts-"));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const patterns = languages.map(
    (language) => `      <pattern><patelt name="lang"><string>${language}</string></patelt></pattern>`,
  );
  const file = join(folder, "fonts.conf");
  await writeFile(
    file,
    [
      '<?xml version="1.0"?>',
      '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">',
      "<fontconfig>",
      '  <include ignore_missing="no">/etc/fonts/fonts.conf</include>',
      "  <selectfont>",
      "    <rejectfont>",
      ...patterns,
      "    </rejectfont>",
      "  </selectfont>",
      "</fontconfig>",
      "",
    ].join("\n"),
  );
  return { FONTCONFIG_FILE: file };
}
