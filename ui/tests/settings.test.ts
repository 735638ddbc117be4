import { describe, expect, test } from "vitest";
import type { AppInfo, EngineStatus, UpdateCheck } from "../src/api/types";
import { currentVersion, localModelPath, offlineStatusLine, pageLimitTextOf, parsePageLimit, updateLine } from "../src/views/settings/settingsModel";

describe("page limit", () => {
  test.each([
    ["", null],
    ["   ", null],
    ["12", 12],
    [" 12 ", 12],
    ["007", 7],
    ["1", 1],
    ["9007199254740991", 9007199254740991],
    ["0009007199254740991", 9007199254740991],
  ])("%j saves %j", (text, value) => {
    expect(parsePageLimit(text)).toEqual({ ok: true, value });
  });

  test.each(["0", "000", "-3", "+3", "1.5", "1e3", "12a", "１２", "9007199254740992", "99999999999999999999999"])(
    "%j is refused",
    (text) => {
      expect(parsePageLimit(text)).toEqual({ ok: false });
    },
  );

  test.each([
    [null, ""],
    [7, "7"],
    [9007199254740991, "9007199254740991"],
  ])("a stored limit of %j fills the field with %j", (maxPages, text) => {
    expect(pageLimitTextOf({ maxPages })).toBe(text);
    expect(pageLimitTextOf(null)).toBe("");
  });
});

describe("offline engine", () => {
  const labels = { ready: "已就绪", checking: "正在检测本地引擎…" };
  const model = "/usr/share/tesseract-ocr/5/tessdata/bod.traineddata";
  const woodblock = "/opt/kelpa/engine/models/bod_woodblock.traineddata";
  test.each<[string, EngineStatus | null, string | null, string]>([
    ["no status yet", null, null, "正在检测本地引擎…"],
    ["no local entry", { pdf: { available: true } }, null, "正在检测本地引擎…"],
    ["unavailable with a reason", { local: { available: false, reason: "缺少藏文模型", modelPath: model } }, null, "缺少藏文模型"],
    ["unavailable without a reason", { local: { available: false } }, null, "正在检测本地引擎…"],
    ["ready without a model name", { local: { available: true } }, null, "已就绪 · tesseract"],
    ["ready with an empty model name", { local: { available: true, model: "", modelPath: "" } }, null, "已就绪 · tesseract"],
    ["ready with a model and its file", { local: { available: true, model: "tesseract 5 · bod", modelPath: model } }, model, "已就绪 · tesseract 5 · bod"],
    ["available given as text", { local: { available: "true", modelPath: model } }, null, "正在检测本地引擎…"],
    ["an entry of another shape", { local: "ready" }, null, "正在检测本地引擎…"],
  ])("%s", (_label, status, path, line) => {
    expect(localModelPath(status)).toBe(path);
    expect(offlineStatusLine(status, labels)).toBe(line);
  });

  test.each<[string, EngineStatus | null, string | null, string | null]>([
    ["both model files", { local: { available: true, modelPath: model, woodblockModelPath: woodblock } }, woodblock, model],
    ["an engine that names only the book pages' model", { local: { available: true, modelPath: model } }, null, model],
    ["unavailable", { local: { available: false, modelPath: model, woodblockModelPath: woodblock } }, null, null],
    ["a path that is no text", { local: { available: true, modelPath: 3, woodblockModelPath: [woodblock] } }, null, null],
  ])("the model files of woodblock and book pages: %s", (_label, status, woodblockPath, bookPath) => {
    expect(localModelPath(status, "woodblockModelPath")).toBe(woodblockPath);
    expect(localModelPath(status, "modelPath")).toBe(bookPath);
  });
});

describe("update card", () => {
  const info = { version: "0.1.9" } as AppInfo;
  const check = (available: boolean, notes?: string | null): UpdateCheck => ({ current: "0.1.8", latest: "0.2.0", available, notes });

  test.each([
    [null, null, "正在读取…"],
    [null, info, "0.1.9"],
    [check(false), info, "0.1.8"],
  ])("version with update %j and info %j: %s", (update, appInfo, version) => {
    expect(currentVersion(update, appInfo)).toBe(version);
  });

  test.each([
    [null, null],
    [check(false), "已是最新版本。"],
    [check(true, "修正了导出。"), "发现新版本 0.2.0。修正了导出。"],
    [check(true, ""), "发现新版本 0.2.0。下载完成后替换当前应用并重新打开。"],
    [check(true, null), "发现新版本 0.2.0。下载完成后替换当前应用并重新打开。"],
    [{ ...check(false), newer: true }, "有新版本 0.2.0，但没有适用于这个系统的安装包。"],
    [{ ...check(false), latest: "", configured: false }, "这个版本没有配置更新服务器，不会检查更新。"],
  ])("%j → %j", (update, line) => {
    expect(updateLine(update)).toBe(line);
  });
});
