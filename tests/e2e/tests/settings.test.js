// The settings page with the real back end: the folders app_info reports, the page limit and the
// interface language written to settings.json, the engine mode, the data-folder choice that keeps the
// active folder, and the folder buttons handed to the desktop.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { eventually, openApp, shows } from "../lib/app.js";
import { invokeOk } from "../lib/bridge.js";

async function appInfo(host) {
  const answer = await host.invoke("app_info");
  assert.equal(answer.status, 200, answer.text);
  return answer.json;
}

/** settings.json as the back end wrote it, at the path app_info reports; {} before the first write. */
async function settingsFile(info) {
  try {
    return JSON.parse(await readFile(info.settingsPath, "utf8"));
  } catch (error) {
    if (error.code === "ENOENT") return {};
    throw error;
  }
}

/** The label and value rows of the paths card, as drawn. */
function pathRows(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll(".settings-details-group p")].map((row) => [
        row.querySelector("span").textContent,
        row.querySelector("code").textContent,
      ]),
    ),
  );
}

test("the settings page reads and changes the settings kept in settings.json", { timeout: 240_000 }, async (t) => {
  const app = await openApp(t, { name: "settings" });
  const { page, host } = app;
  const info = await appInfo(host);
  // Found by its class: its accessible name follows the locale.
  const limitField = page.locator("input.settings-limit-input");
  const save = page.getByRole("button", { name: "保存", exact: true });
  const alert = page.locator(".settings-banner[role=alert]");
  // What the page asks of the desktop, as sent: the host forgets its record when it restarts.
  const desktop = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/__bridge") || request.method() !== "POST") return;
    const body = JSON.parse(request.postData() ?? "{}");
    if (body.kind !== "invoke") desktop.push(body);
  });

  await t.test("the folders and versions of app_info are shown", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "设置", exact: true }).click();
    await shows(page.getByRole("heading", { name: "设置", exact: true }));
    await shows(page.locator(".settings-data-card .settings-path", { hasText: info.dataDir }));
    assert.deepEqual(await pathRows(page), {
      任务: info.jobsDir,
      书库: info.booksDir,
      设置文件: info.settingsPath,
      版本: info.version,
      Python: info.python,
      引擎目录: info.engineDir,
      模型目录: info.modelsDir ?? "—",
    });
    await shows(page.getByText(`当前版本 ${info.version}`));
    assert.equal(info.usingCustomDataDir, false);
    assert.equal(await page.getByRole("button", { name: "恢复默认" }).isDisabled(), true);
    assert.equal(await page.getByRole("spinbutton", { name: "单个任务最大页数" }).inputValue(), "");
    // The engine's own status of the offline recognizer replaces the checking line.
    await eventually(async () => !(await page.locator(".settings-engine-line").innerText()).includes("正在检测"), {
      what: "the offline engine's status",
    });
    await app.screenshot("zh");
    await page.locator(".settings-details-card").scrollIntoViewIfNeeded();
    await app.screenshot("zh-lower");
  });

  await t.test("page limits that are not whole numbers from 1 are refused before anything is sent", async () => {
    for (const text of ["0", "-3", "1.5", "1e3", "9007199254740992"]) {
      await limitField.fill(text);
      await save.click();
      await shows(alert.filter({ hasText: "请输入正整数页数，或留空表示不限页数" }));
      assert.equal((await appInfo(host)).maxPages, null, `${text} reached the back end`);
    }
  });

  await t.test("a page limit with leading zeros is saved as its number and the field keeps the text", async () => {
    await limitField.fill("007");
    await save.click();
    await shows(page.locator(".toast", { hasText: "页数限制已保存" }));
    assert.equal(await alert.count(), 0, "a successful save clears the banner");
    assert.equal((await appInfo(host)).maxPages, 7);
    assert.equal((await settingsFile(info)).maxPages, 7);
    assert.equal(await limitField.inputValue(), "007");
  });

  await t.test("the language switches the page's labels at once and is stored; an unsaved limit gives way", async () => {
    await limitField.fill("12");
    await page.getByRole("radio", { name: "བོད་ཡིག" }).click();
    await shows(page.getByRole("heading", { name: "སྒྲིག་འགོད།" }));
    await shows(page.getByRole("radio", { name: "བོད་ཡིག", checked: true }));
    assert.equal(await limitField.inputValue(), "7");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "bo");
    assert.equal((await appInfo(host)).locale, "bo");
    assert.equal((await settingsFile(info)).locale, "bo");
    // Labels without a Tibetan text keep their Chinese default.
    await shows(page.getByText("选择最适合你的工作语言，应用会立即更新并记住选择。"));
    await app.screenshot("bo");

    await page.getByRole("radio", { name: "རྒྱ་ཡིག" }).click();
    await shows(page.getByRole("heading", { name: "设置", exact: true }));
    assert.equal((await appInfo(host)).locale, "zh");
    assert.equal((await settingsFile(info)).locale, "zh");
  });

  await t.test("an empty page-limit field removes the limit", async () => {
    await limitField.fill("");
    await save.click();
    // The toast of the save two steps back may still stand: the stored limit tells this save's end.
    await eventually(async () => (await appInfo(host)).maxPages === null, { what: "the limit removed" });
    await shows(page.locator(".toast", { hasText: "页数限制已保存" }));
    assert.equal((await settingsFile(info)).maxPages ?? null, null);
  });

  await t.test("the engine card says what recognises the pages and which model it reads; the stored mode stays", async () => {
    const card = page.getByRole("region", { name: "离线藏文引擎" });
    await shows(card.locator(".settings-engine-line", { hasText: "已就绪 · tesseract" }));
    const text = await card.innerText();
    assert.match(text, /tesseract/);
    assert.doesNotMatch(text, /GPU|RapidOCR|ONNX|远程/);
    assert.equal(await card.getByRole("radio").count(), 0, "no engine choice that would change nothing");
    // The model files the engine names, of woodblock pages and of book pages, are shown, and they
    // are really there.
    const status = await invokeOk(host, "engine_status");
    assert.ok(status.local.modelPath.endsWith("bod.traineddata"), JSON.stringify(status.local));
    assert.ok(status.local.woodblockModelPath.endsWith("engine/models/bod_woodblock.traineddata"), JSON.stringify(status.local));
    assert.ok(status.local.model.includes("木刻版 bod+bod_woodblock · 书籍 bod"), status.local.model);
    for (const path of [status.local.woodblockModelPath, status.local.modelPath]) {
      await shows(card.locator(".settings-path", { hasText: path }));
      await readFile(path);
    }
    await card.scrollIntoViewIfNeeded();
    await app.screenshot("engine-card");

    // The setting and its command are kept for whoever stored one.
    await invokeOk(host, "set_engine_mode", { mode: "local" });
    assert.equal((await appInfo(host)).engineMode, "local");
    assert.equal((await settingsFile(info)).engine, "local");
    await invokeOk(host, "set_engine_mode", { mode: "auto" });
    assert.equal((await appInfo(host)).engineMode, "auto");
  });

  await t.test("choosing the active data folder asks first and keeps the application running", async () => {
    await host.queueAnswers([
      { kind: "dialog.open", result: info.dataDir },
      { kind: "dialog.confirm", result: false },
    ]);
    await page.getByRole("button", { name: "选择文件夹" }).click();
    await eventually(async () => (await host.calls()).some((call) => call.kind === "dialog.confirm"), { what: "the question" });
    const calls = await host.calls();
    const opened = calls.find((call) => call.kind === "dialog.open");
    assert.deepEqual(
      { directory: opened.options.directory, multiple: opened.options.multiple, defaultPath: opened.options.defaultPath, title: opened.options.title },
      { directory: true, multiple: false, defaultPath: info.dataDir, title: "选择本地数据目录" },
    );
    assert.match(calls.find((call) => call.kind === "dialog.confirm").message, /^切换数据目录后应用会重启。/);

    await host.queueAnswers([
      { kind: "dialog.open", result: info.dataDir },
      { kind: "dialog.confirm", result: true },
    ]);
    await page.getByRole("button", { name: "选择文件夹" }).click();
    await shows(page.locator(".toast", { hasText: "正在切换数据目录并重启…" }));
    await eventually(async () => !(await page.getByRole("button", { name: "选择文件夹" }).isDisabled()), { what: "the end of busy" });
    assert.equal(host.listeningCount(), 1, "the host did not restart");
    assert.equal((await appInfo(host)).dataDir, info.dataDir);
    assert.equal(await alert.count(), 0);
  });

  await t.test("another data folder restarts the application; 恢复默认 goes back to the default folder", async () => {
    const chosen = join(host.dataHome, "chosen-data");
    await host.queueAnswers([
      { kind: "dialog.open", result: chosen },
      { kind: "dialog.confirm", result: true },
    ]);
    await page.getByRole("button", { name: "选择文件夹" }).click();
    await shows(page.locator(".toast", { hasText: "正在切换数据目录并重启…" }));
    // The program starts again on the new folder; the window's page is loaded afresh.
    await host.listeningAgain(1);
    await page.reload();
    await page.getByRole("navigation").getByRole("button", { name: "设置", exact: true }).click();
    await shows(page.locator(".settings-data-card .settings-path", { hasText: chosen }));
    await shows(page.getByText(`默认目录：${info.dataDir}`));
    const moved = await appInfo(host);
    assert.deepEqual([moved.dataDir, moved.usingCustomDataDir, moved.jobsDir], [chosen, true, join(chosen, "jobs")]);
    assert.equal((await settingsFile(moved)).dataDir, chosen);
    await app.screenshot("custom-folder");

    await host.queueAnswers({ kind: "dialog.confirm", result: true });
    await page.getByRole("button", { name: "恢复默认" }).click();
    await shows(page.locator(".toast", { hasText: "正在恢复默认目录并重启…" }));
    await host.listeningAgain(2);
    assert.equal(
      desktop.filter((request) => request.kind === "dialog.confirm").at(-1).message,
      "恢复默认目录后应用会重启。自定义目录里的文件不会自动搬回。",
    );
    await page.reload();
    await page.getByRole("navigation").getByRole("button", { name: "设置", exact: true }).click();
    await shows(page.locator(".settings-data-card .settings-path", { hasText: info.dataDir }));
    assert.equal(await page.getByRole("button", { name: "恢复默认" }).isDisabled(), true);
    assert.equal((await appInfo(host)).usingCustomDataDir, false);
    assert.equal((await settingsFile(info)).dataDir, undefined);
  });

  await t.test("the reveal button hands the data folder to the desktop", async () => {
    await page.getByRole("button", { name: "在文件管理器中显示" }).click();
    await eventually(() => desktop.some((request) => request.kind === "opener.open" && request.target === info.dataDir), {
      what: "the folder opened",
    });
    app.assertNoFaults();
  });
});
