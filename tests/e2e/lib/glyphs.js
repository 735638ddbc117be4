// Whether the page draws its Chinese and Tibetan characters with a face that has them: the window's
// own glyph probe (src/shell/glyph_probe.js, which the desktop self-test runs too) in a browser page,
// and a fontconfig set-up that hides the faces of some languages from a browser, as on a machine
// without them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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

// A letter of each language's script. fontconfig gives a face a language only when it covers that
// language's whole orthography, so a face with part of the script (a Tibetan face without some rare
// stacks, say) would still draw its letters; such faces are hidden by what they hold.
const SCRIPT_LETTER = { "zh-cn": "4e2d", bo: "f40" };

/** The files of the installed faces that hold the letter with the hexadecimal code `code`. */
function facesHolding(code) {
  const listing = execFileSync("fc-list", [`:charset=${code}`, "file"], { encoding: "utf8" });
  return listing.split("\n").map((line) => line.replace(/:\s*$/u, "").trim()).filter(Boolean);
}

const xmlText = (text) => text.replace(/&/gu, "&amp;").replace(/</gu, "&lt;").replace(/>/gu, "&gt;");

/**
 * The browser environment in which every installed face of the fontconfig `languages` (such as
 * "zh-cn", "bo") is hidden, and every face holding a letter of their scripts: a fontconfig file that
 * takes the system's and rejects those faces. The file goes when the test `t` ends.
 */
export async function hiddenFacesEnvironment(t, languages) {
  const folder = await mkdtemp(join(tmpdir(), "kelpa-e2e-fonts-"));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const patterns = languages.map(
    (language) => `      <pattern><patelt name="lang"><string>${language}</string></patelt></pattern>`,
  );
  const files = languages.flatMap((language) => (SCRIPT_LETTER[language] ? facesHolding(SCRIPT_LETTER[language]) : []));
  patterns.push(...[...new Set(files)].map((file) => `      <glob>${xmlText(file)}</glob>`));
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
