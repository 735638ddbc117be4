import { describe, expect, test } from "vitest";
import { jobStateLabel, jobStateLabels } from "../src/api/jobState";
import { tibetanLabels, untranslatedKeys, type LabelKey } from "../src/i18n/tibetanLabels";
import { localeFrom, translate } from "../src/i18n/translate";
import { VIEWS } from "../src/shell/views";

// The keys that must carry a Tibetan text: the frame's labels and the settings page's.
const TRANSLATED = [
  "nav.tibetan", "nav.books", "nav.hint.tibetan", "nav.hint.books", "nav.ebook", "nav.history", "nav.settings",
  "nav.guide", "nav.pipeline", "nav.library", "status.connected", "status.disconnected", "status.connecting",
  "engine.title", "engine.retry", "engine.unavailable", "settings.title", "settings.intro", "settings.data",
  "settings.choose", "settings.reveal", "settings.restore", "settings.pageLimit", "settings.noLimit",
  "settings.unlimited", "settings.save", "settings.language", "settings.tibetan", "settings.chinese",
  "settings.engine", "settings.version", "settings.python", "settings.engineDir", "settings.books", "settings.file",
  "settings.currentPath", "settings.tasks",
];

const TIBETAN_SCRIPT = /[\u0F00-\u0FFF]/;

describe("Tibetan label table", () => {
  test("has exactly the translated keys, each with text in Tibetan script", () => {
    expect(Object.keys(tibetanLabels).sort()).toEqual([...TRANSLATED].sort());
    for (const [key, text] of Object.entries(tibetanLabels)) {
      expect(text.trim(), key).not.toBe("");
      expect(text, key).toMatch(TIBETAN_SCRIPT);
    }
  });

  test("keeps its fixed texts for the frame", () => {
    expect(tibetanLabels["nav.tibetan"]).toBe("ཤིང་པར་གྱི་ཡི་གེ།");
    expect(tibetanLabels["status.disconnected"]).toBe("འཕྲུལ་ཆས་མ་སྦྲེལ།");
    expect(tibetanLabels["engine.retry"]).toBe("ཡང་བསྐྱར་སྦྲེལ།");
    expect(tibetanLabels["settings.python"]).toBe("Python།");
  });

  test("has no row for the keys that stay Chinese", () => {
    for (const key of untranslatedKeys) expect(Object.hasOwn(tibetanLabels, key), key).toBe(false);
  });

  test("covers every sidebar label and hint", () => {
    for (const view of VIEWS) {
      expect(Object.hasOwn(tibetanLabels, view.labelKey), view.labelKey).toBe(true);
      if (view.hint) expect(Object.hasOwn(tibetanLabels, view.hint.key), view.hint.key).toBe(true);
    }
  });
});

describe("label lookup", () => {
  test.each<[string, "zh" | "bo", LabelKey, string | undefined, string]>([
    ["bo with a row", "bo", "nav.history", "历史", "ལོ་རྒྱུས།"],
    ["bo without a row", "bo", "brand.caption", "藏文数字化工作台", "藏文数字化工作台"],
    ["bo without a row or default", "bo", "nav.primary", undefined, "nav.primary"],
    ["zh with a row", "zh", "nav.history", "历史", "历史"],
    ["zh never consults the table", "zh", "engine.title", undefined, "engine.title"],
  ])("%s", (_label, locale, key, chineseDefault, expected) => {
    expect(translate(locale, key, chineseDefault)).toBe(expected);
  });

  test.each([
    ["bo", "bo"],
    ["zh", "zh"],
    ["en", "zh"],
    [undefined, "zh"],
  ])("the locale word %j reads as %j", (word, expected) => {
    expect(localeFrom(word)).toBe(expected);
  });
});

describe("job state words", () => {
  test("one Chinese word per state", () => {
    expect(jobStateLabels).toEqual({ queued: "排队中", running: "识别中", done: "已完成", failed: "失败", cancelled: "已取消" });
  });

  test("an unknown word is shown as it came, never as an inherited property", () => {
    expect(jobStateLabel("missing")).toBe("missing");
    expect(jobStateLabel("toString")).toBe("toString");
  });
});
