// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import type { AppInfo } from "../src/api/types";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { I18nProvider } from "../src/i18n/I18nProvider";
import { SettingsPage, type SettingsPageProps } from "../src/views/settings/SettingsPage";
import { answeringAdapter, type HostAnswers } from "./fakeAdapter";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
});

const info = (extra: Partial<AppInfo> = {}): AppInfo => ({
  version: "0.1.9",
  engineDir: "/opt/kelpa/engine",
  jobsDir: "/home/u/.local/share/org.kelpa.ocr/jobs",
  booksDir: "/home/u/.local/share/org.kelpa.ocr/books",
  dataDir: "/home/u/.local/share/org.kelpa.ocr",
  defaultDataDir: "/home/u/.local/share/org.kelpa.ocr",
  settingsPath: "/home/u/.local/share/org.kelpa.ocr/settings.json",
  usingCustomDataDir: false,
  maxPages: null,
  locale: "zh",
  python: "/usr/bin/python3",
  modelsDir: null,
  engineMode: "auto",
  ...extra,
});

type Host = HostAnswers;

/** The page over a fake host; `host` answers invoke commands by name and desktop requests by kind. */
function renderSettings(host: Host, props: Partial<SettingsPageProps> = {}) {
  const fake = answeringAdapter(host);
  setBridgeAdapter(fake.adapter);
  const toasts: string[] = [];
  const all: SettingsPageProps = {
    onToast: (text) => void toasts.push(text),
    update: null,
    updating: false,
    updateHint: "正在准备更新…",
    updatePercent: 0,
    checking: false,
    onStartUpdate: () => {},
    onStopUpdate: () => {},
    onCheckUpdate: () => {},
    ...props,
  };
  const view = render(
    <I18nProvider>
      <SettingsPage {...all} />
    </I18nProvider>,
  );
  const invoked = (cmd: string) =>
    fake.requests.flatMap((r) => (r.kind === "invoke" && r.cmd === cmd ? [r.args] : []));
  return { toasts, invoked, view, all, requests: fake.requests };
}

const argsOf = (request: BridgeRequest) => (request.kind === "invoke" ? request.args : {});
const field = () => document.querySelector("input.settings-limit-input") as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const shown = () => waitFor(() => expect(screen.getByText("/home/u/.local/share/org.kelpa.ocr", { selector: ".settings-path" })).toBeTruthy());

describe("page limit", () => {
  test.each(["0", "-3", "1.5", "1e3", "9007199254740992"])("%j is refused in the banner and nothing is sent", async (text) => {
    const page = renderSettings({ app_info: () => info(), engine_status: () => ({}) });
    await shown();
    fireEvent.change(field(), { target: { value: text } });
    fireEvent.click(button("保存"));
    expect(screen.getByRole("alert").textContent).toBe("请输入正整数页数，或留空表示不限页数");
    expect(page.invoked("set_max_pages")).toEqual([]);
  });

  test.each([
    ["007", 7],
    ["", null],
    ["9007199254740991", 9007199254740991],
  ])("%j is saved as %j and the field keeps the text", async (text, maxPages) => {
    const page = renderSettings({
      app_info: () => info({ maxPages: 3 }),
      engine_status: () => ({}),
      set_max_pages: (request) => info({ maxPages: argsOf(request).maxPages as number | null }),
    });
    await waitFor(() => expect(field().value).toBe("3"));
    fireEvent.change(field(), { target: { value: text } });
    fireEvent.click(button("保存"));
    await waitFor(() => expect(page.toasts).toEqual(["页数限制已保存"]));
    expect(page.invoked("set_max_pages")).toEqual([{ maxPages }]);
    expect(field().value).toBe(text);
  });

  test("the back end's refusal is shown unchanged", async () => {
    renderSettings({
      app_info: () => info(),
      engine_status: () => ({}),
      set_max_pages: () => {
        throw new BridgeError("无法保存设置：只读文件系统");
      },
    });
    await shown();
    fireEvent.change(field(), { target: { value: "5" } });
    fireEvent.click(button("保存"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("无法保存设置：只读文件系统"));
    expect(button("保存").disabled).toBe(false);
  });
});

describe("language", () => {
  test("a language change replaces a typed but unsaved limit with the stored one", async () => {
    const page = renderSettings({
      app_info: () => info({ maxPages: 7 }),
      engine_status: () => ({}),
      set_locale: (request) => info({ maxPages: 7, locale: argsOf(request).locale as "bo" }),
    });
    await waitFor(() => expect(field().value).toBe("7"));
    fireEvent.change(field(), { target: { value: "12" } });
    fireEvent.click(screen.getByRole("radio", { name: /བོད་ཡིག/ }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("སྒྲིག་འགོད།"));
    expect(field().value).toBe("7");
    expect(page.invoked("set_locale")).toEqual([{ locale: "bo" }]);
    expect(screen.getByRole("radio", { name: /བོད་ཡིག/ }).getAttribute("aria-checked")).toBe("true");
  });
});

describe("data folder", () => {
  test("a folder that differs restarts the application: no answer, the page stays busy", async () => {
    const page = renderSettings({
      app_info: () => info(),
      engine_status: () => ({}),
      "dialog.open": () => "/mnt/data/kelpa",
      "dialog.confirm": () => true,
      set_data_dir: () => new Promise(() => {}),
    });
    await shown();
    fireEvent.click(button("选择文件夹"));
    await waitFor(() => expect(page.invoked("set_data_dir")).toEqual([{ path: "/mnt/data/kelpa" }]));
    expect(page.toasts).toEqual(["正在切换数据目录并重启…"]);
    expect(button("选择文件夹").disabled).toBe(true);
    expect(button("保存").disabled).toBe(true);
    const open = page.requests.find((r) => r.kind === "dialog.open");
    expect(open).toMatchObject({
      options: { directory: true, multiple: false, defaultPath: "/home/u/.local/share/org.kelpa.ocr", title: "选择本地数据目录" },
    });
  });

  test.each([
    ["a cancelled dialog", null, true],
    ["a list of paths", ["/a", "/b"], true],
    ["a declined question", "/mnt/data/kelpa", false],
  ])("%s changes nothing", async (_label, chosen, confirm) => {
    const page = renderSettings({
      app_info: () => info(),
      engine_status: () => ({}),
      "dialog.open": () => chosen,
      "dialog.confirm": () => confirm,
      set_data_dir: () => info(),
    });
    await shown();
    fireEvent.click(button("选择文件夹"));
    await new Promise((done) => setTimeout(done, 30));
    expect(page.invoked("set_data_dir")).toEqual([]);
    expect(page.toasts).toEqual([]);
  });

  test("a refused folder ends busy and shows the text", async () => {
    renderSettings({
      app_info: () => info(),
      engine_status: () => ({}),
      "dialog.open": () => "relative/dir",
      "dialog.confirm": () => true,
      set_data_dir: () => {
        throw new BridgeError("数据目录必须是绝对路径");
      },
    });
    await shown();
    fireEvent.click(button("选择文件夹"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("数据目录必须是绝对路径"));
    expect(button("选择文件夹").disabled).toBe(false);
  });

  test.each([
    [false, true],
    [true, false],
  ])("with a custom folder %s, 恢复默认 is disabled %s", async (custom, disabled) => {
    renderSettings({ app_info: () => info({ usingCustomDataDir: custom, defaultDataDir: "/home/u/default" }), engine_status: () => ({}) });
    await shown();
    expect(button("恢复默认").disabled).toBe(disabled);
    expect(screen.queryByText("默认目录：/home/u/default") !== null).toBe(custom);
  });
});

describe("engine card", () => {
  const card = () => screen.getByRole("region", { name: "离线藏文引擎" });

  test("an unavailable engine shows its reason, and no model file", async () => {
    renderSettings({ app_info: () => info(), engine_status: () => ({ local: { available: false, reason: "缺少藏文模型" } }) });
    await waitFor(() => expect(screen.getByText("缺少藏文模型")).toBeTruthy());
    // Neither model file is named.
    expect(screen.getByText("未找到藏文模型", { selector: ".settings-path" })).toBeTruthy();
    expect(screen.getByText("未找到木刻本模型，木刻版页只用藏文模型识别", { selector: ".settings-path" })).toBeTruthy();
  });

  test("tells what recognises the pages and which model file it reads for each kind; it offers no engine choice", async () => {
    const model = "tesseract 5.3.0 · 木刻版 bod+bod_woodblock · 书籍 bod";
    const page = renderSettings({
      app_info: () => info({ modelsDir: "/opt/kelpa/models" }),
      engine_status: () => ({
        local: {
          available: true,
          model,
          modelPath: "/usr/share/tesseract-ocr/5/tessdata/bod.traineddata",
          woodblockModelPath: "/opt/kelpa/engine/models/bod_woodblock.traineddata",
        },
      }),
      "opener.open": () => null,
    });
    await waitFor(() => expect(screen.getByText(`已就绪 · ${model}`)).toBeTruthy());
    const text = card().textContent ?? "";
    expect(text).toContain("tesseract");
    expect(text).not.toMatch(/GPU|RapidOCR|ONNX|远程/);
    // Each path stands under its own label: bod, then the woodblock model.
    const paths = Array.from(card().querySelectorAll(".settings-label + .settings-path"), (node) => [
      node.previousElementSibling?.textContent,
      node.textContent,
    ]);
    expect(paths.slice(0, 2)).toEqual([
      ["使用中的藏文模型", "/usr/share/tesseract-ocr/5/tessdata/bod.traineddata"],
      ["木刻版另用的木刻本模型", "/opt/kelpa/engine/models/bod_woodblock.traineddata"],
    ]);
    expect(screen.getByText("/opt/kelpa/models", { selector: ".settings-path" })).toBeTruthy();
    expect(screen.queryAllByRole("radio").map((radio) => radio.textContent)).not.toContain("远程 GPU");
    expect(screen.queryByRole("radiogroup", { name: "离线藏文引擎" })).toBeNull();
    fireEvent.click(button("打开模型目录"));
    await waitFor(() => expect(page.requests.some((r) => r.kind === "opener.open")).toBe(true));
    expect(page.invoked("set_engine_mode")).toEqual([]);
  });
});

describe("engine card following the engine", () => {
  test("an engine that cannot be asked shows why at once, and the card follows it back within a second or two", async () => {
    let down = true;
    renderSettings({
      app_info: () => info(),
      engine_status: () => {
        if (down) throw new BridgeError("OCR 引擎进程已退出：找不到 Python 解释器 /x/python3。");
        return { local: { available: true, model: "tesseract 5.3.0 · bod" } };
      },
    });
    const line = await screen.findByText("引擎无法使用：OCR 引擎进程已退出：找不到 Python 解释器 /x/python3。");
    expect(line.className).toContain("fail-text");
    expect(screen.queryByText("正在检测本地引擎…")).toBeNull();
    down = false;
    await waitFor(() => expect(screen.getByText("已就绪 · tesseract 5.3.0 · bod")).toBeTruthy(), { timeout: 2500 });
    down = true;
    await waitFor(() => expect(screen.getByText(/^引擎无法使用：/)).toBeTruthy(), { timeout: 2500 });
  });
});

describe("update card", () => {
  test("while the shell downloads: no check, no install, a stop button and the track at the percentage", async () => {
    renderSettings(
      { app_info: () => info(), engine_status: () => ({}) },
      {
        update: { current: "0.1.9", latest: "0.2.0", available: true, notes: "" },
        updating: true,
        updateHint: "正在下载 42%…",
        updatePercent: 42,
      },
    );
    expect(button("检查更新").disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "下载并安装" })).toBeNull();
    expect(screen.getByRole("button", { name: "停止" })).toBeTruthy();
    const track = screen.getByRole("progressbar", { name: "正在下载 42%…" });
    expect(track.getAttribute("aria-valuenow")).toBe("42");
    expect((track.firstElementChild as HTMLElement).style.width).toBe("42%");
    expect(screen.getByText("发现新版本 0.2.0。下载完成后替换当前应用并重新打开。")).toBeTruthy();
  });

  test.each([
    [
      "a build without an update server says so and offers no check",
      { current: "0.1.9", latest: "", available: false, notes: "", newer: false, configured: false },
      "这个版本没有配置更新服务器，不会检查更新。",
      true,
    ],
    [
      "a newer version without a package for this system is named",
      { current: "0.1.9", latest: "0.2.0", available: false, notes: "", newer: true, configured: true },
      "有新版本 0.2.0，但没有适用于这个系统的安装包。",
      false,
    ],
  ])("%s, and offers no install", (_, update, line, checkDisabled) => {
    renderSettings({ app_info: () => info(), engine_status: () => ({}) }, { update });
    expect(screen.getByText(line)).toBeTruthy();
    expect(button("检查更新").disabled).toBe(checkDisabled);
    expect(screen.queryByRole("button", { name: "下载并安装" })).toBeNull();
  });
});
