// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { DropZone } from "../src/components/DropZone";
import { ErrorBoundary } from "../src/components/ErrorBoundary";
import { I18nProvider } from "../src/i18n/I18nProvider";
import { LocaleRoot } from "../src/i18n/LocaleRoot";
import { useI18n } from "../src/i18n/useI18n";
import { AppShell } from "../src/shell/AppShell";
import { answeringAdapter, recordingAdapter } from "./fakeAdapter";
import { jobRecord } from "./records";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
  document.documentElement.removeAttribute("lang");
  delete document.documentElement.dataset.locale;
});

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

/** A host that answers commands from a table; anything else fails like an unknown command. */
function host(answers: Answers) {
  return recordingAdapter((request: BridgeRequest) => {
    if (request.kind !== "invoke") throw new BridgeError(`no ${request.kind} here`);
    const answer = answers[request.cmd];
    if (!answer) throw new BridgeError(`命令未实现：${request.cmd}`);
    return answer(request.args);
  });
}

/** The whole page on `adapter`. */
function renderShell(adapter: Parameters<typeof setBridgeAdapter>[0]) {
  setBridgeAdapter(adapter);
  return render(
    <I18nProvider>
      <LocaleRoot>
        <AppShell />
      </LocaleRoot>
    </I18nProvider>,
  );
}

function renderApp(answers: Answers) {
  const fake = host(answers);
  return { ...renderShell(fake.adapter), fake };
}

const healthy: Answers = {
  app_info: () => ({ version: "0.1.9", locale: "zh" }),
  engine_ping: () => ({ pong: true }),
  engine_status: () => ({ local: { available: true } }),
  check_update: () => ({ current: "0.1.9", latest: "0.1.9", available: false }),
};

describe("frame", () => {
  test("a failing engine shows the failure colour, the banner with the error text, and reconnecting goes back to connecting", async () => {
    let ping: () => unknown = () => {
      throw new BridgeError("OCR 引擎响应超时");
    };
    const { container } = renderApp({ ...healthy, engine_ping: () => ping() });
    const banner = await screen.findByRole("region", { name: "引擎未连接" });
    expect(within(banner).getByText("OCR 引擎响应超时")).toBeTruthy();
    const topbar = container.querySelector(".topbar")!;
    expect(within(topbar as HTMLElement).getByText("引擎未连接")).toBeTruthy();
    expect(topbar.querySelector(".dot")!.className).toBe("dot bad");

    ping = () => new Promise(() => {});
    fireEvent.click(within(banner).getByRole("button", { name: "重新连接" }));
    await waitFor(() => expect(within(topbar as HTMLElement).getByText("正在连接…")).toBeTruthy());
    expect(screen.queryByRole("region", { name: "引擎未连接" })).toBeNull();
    expect(topbar.querySelector(".dot")!.className).toBe("dot");
  });

  test("a connected engine shows the green dot and no banner; unavailable engines other than local are listed", async () => {
    const { container } = renderApp({
      ...healthy,
      engine_status: () => ({ local: { available: false }, paddle: { available: false } }),
    });
    await screen.findByText("引擎已连接");
    expect(container.querySelector(".topbar .dot")!.className).toBe("dot ok");
    expect(screen.getByText("paddle：引擎不可用")).toBeTruthy();
    expect(screen.queryByText(/^local：/)).toBeNull();
  });

  test("under the locale bo the labels with Tibetan texts switch; the others and the product name stay", async () => {
    const { container } = renderApp({ ...healthy, app_info: () => ({ locale: "bo" }) });
    const nav = await screen.findByRole("navigation", { name: "主导航" });
    await within(nav).findByRole("button", { name: "ཤིང་པར་གྱི་ཡི་གེ།" });
    for (const label of ["དཔེ་དེབ་ཀྱི་ཡི་གེ།", "གློག་དཔེ།", "ལོ་རྒྱུས།", "ལམ་སྟོན།", "སྒྲིག་འགོད།"]) {
      expect(within(nav).getByRole("button", { name: label })).toBeTruthy();
    }
    expect(within(nav).getByText("识别")).toBeTruthy();
    expect(within(nav).getByRole("list", { name: "ངོས་འཛིན་གདམ་ག།" })).toBeTruthy();
    expect(screen.getByText("Kelpa OCR")).toBeTruthy();
    expect(container.querySelector(".locale-root")!.className).toBe("locale-root locale-bo");
    expect(document.documentElement.lang).toBe("bo");
    expect(document.documentElement.dataset.locale).toBe("bo");
  });

  test("a failed app_info leaves the page in Chinese without a word", async () => {
    const { container } = renderApp({ ...healthy, app_info: () => { throw new BridgeError("x"); } });
    await screen.findByText("引擎已连接");
    expect(container.querySelector(".locale-root")!.className).toBe("locale-root locale-zh");
    expect(screen.queryByRole("status")).toBeNull();
  });

  test("sidebar links switch views; the current link is marked; the hints are tooltips", async () => {
    renderApp(healthy);
    const entry = await screen.findByRole("button", { name: "木刻版（经版）" });
    expect(entry.getAttribute("aria-current")).toBe("page");
    expect(entry.getAttribute("title")).toBe("藏文长条经页，逐框识别");
    fireEvent.click(screen.getByRole("button", { name: "指南" }));
    await screen.findByRole("heading", { name: "使用指南" });
    expect(screen.getByRole("button", { name: "指南" }).getAttribute("aria-current")).toBe("page");
    expect(entry.getAttribute("aria-current")).toBeNull();
    expect(screen.getAllByRole("listitem").filter((item) => item.className === "card")).toHaveLength(4);
  });

  test("the sidebar folds to icons and back; its links keep their names, their labels become tooltips", async () => {
    const { container } = renderApp(healthy);
    const sidebar = container.querySelector(".sidebar") as HTMLElement;
    await screen.findByRole("button", { name: "木刻版（经版）" });
    expect(sidebar.classList.contains("is-collapsed")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "收起侧栏" }));
    expect(sidebar.classList.contains("is-collapsed")).toBe(true);
    const history = screen.getByRole("button", { name: "历史" });
    expect(history.getAttribute("title")).toBe("历史");
    expect(screen.getByRole("button", { name: "木刻版（经版）" }).getAttribute("title")).toBe("木刻版（经版）：藏文长条经页，逐框识别");
    expect(sidebar.querySelector(".local-note")).toBeNull();
    fireEvent.click(history);
    await screen.findByRole("heading", { name: "历史记录" });
    fireEvent.click(screen.getByRole("button", { name: "展开侧栏" }));
    expect(sidebar.classList.contains("is-collapsed")).toBe(false);
    expect(screen.getByRole("button", { name: "历史" }).getAttribute("aria-current")).toBe("page");
  });

  test("a long engine error shows two lines in a low strip, the whole text on request", async () => {
    const long = "OCR 引擎进程已退出：找不到 Python 解释器 /usr/bin/python3。请安装识别引擎需要的软件包（sudo apt install python3 python3-fitz python3-pil tesseract-ocr tesseract-ocr-bod），或用环境变量 KELPA_OCR_PYTHON 指定一个解释器";
    renderApp({
      ...healthy,
      engine_ping: () => {
        throw new BridgeError(long);
      },
    });
    const banner = await screen.findByRole("region", { name: "引擎未连接" });
    const detail = within(banner).getByText(long);
    expect(detail.className).toContain("is-clamped");
    fireEvent.click(within(banner).getByRole("button", { name: "详情" }));
    expect(detail.className).not.toContain("is-clamped");
    expect(within(banner).getByRole("button", { name: "收起" }).getAttribute("aria-expanded")).toBe("true");
  });

  test("the guide names the places of this program: the sidebar's entries and views, the tabs and buttons it offers", async () => {
    renderApp(healthy);
    fireEvent.click(await screen.findByRole("button", { name: "指南" }));
    const guide = (await screen.findByRole("heading", { name: "使用指南" })).closest(".guide-page")!.textContent ?? "";
    // Every name it quotes is one the user finds: a sidebar section or entry, or a tab or button it tells of.
    const sidebar = new Set(["识别", ...[...document.querySelectorAll(".sidebar-link")].map((link) => link.textContent)]);
    const offered = new Set(["重试", "重试本页", "多册书库"]);
    const quoted = [...guide.matchAll(/「([^」]+)」/g)].flatMap((match) => match[1].split(" → "));
    expect(quoted.length).toBeGreaterThan(3);
    for (const name of quoted) expect(sidebar.has(name) || offered.has(name), name).toBe(true);
    // Both entries by their sidebar names; nothing about a top bar holding them, or a job number the page never shows.
    expect(guide).toContain("木刻版（经版）");
    expect(guide).toContain("藏文书籍（混合排版）");
    expect(guide).not.toMatch(/顶栏|任务编号|按页改字/);
  });

  test("the update hint appears when a newer version exists, leads to settings and hides there", async () => {
    renderApp({ ...healthy, check_update: () => ({ current: "0.1.9", latest: "0.2.0", available: true }) });
    const hint = await screen.findByRole("button", { name: "有新版本 0.2.0，到设置里更新" });
    fireEvent.click(hint);
    await screen.findByRole("heading", { name: "设置" });
    expect(screen.queryByRole("button", { name: /有新版本/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await screen.findByRole("button", { name: /有新版本/ });
  });

  test.each([
    ["no update server", { current: "0.1.9", latest: "", available: false, notes: "", newer: false, configured: false }],
    ["no package for this system", { current: "0.1.9", latest: "0.2.0", available: false, notes: "", newer: true, configured: true }],
  ])("no update hint with %s", async (_, answer) => {
    let checked = 0;
    renderApp({
      ...healthy,
      check_update: () => {
        checked++;
        return answer;
      },
    });
    await waitFor(() => expect(checked).toBe(1));
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await screen.findByRole("heading", { name: "历史记录" });
    expect(screen.queryByRole("button", { name: /有新版本/ })).toBeNull();
  });

  test("leaving an entry whose bench holds an open editor asks first: Cancel stays, OK goes", async () => {
    const lines = [{ id: "l1", text: "ཀ་ཁ", tag: "text", block: "r1b1", bbox: { x: 0, y: 0, w: 100, h: 20 } }];
    const job = jobRecord([{ index: 1, state: "done", text: "ཀ་ཁ", lines }], { mode: "tibetan" });
    let leave = false;
    const fake = answeringAdapter({
      app_info: () => ({ version: "0.1.9", locale: "zh" }),
      engine_ping: () => ({ pong: true }),
      engine_status: () => ({ local: { available: true } }),
      check_update: () => ({ current: "0.1.9", latest: "0.1.9", available: false }),
      list_jobs: () => [{ ...job, progress: 1, error: null }],
      get_job: () => job,
      list_books: () => [],
      page_image: () => Promise.reject(new BridgeError("无")),
      "dialog.confirm": () => leave,
    });
    renderShell(fake.adapter);
    const confirms = () => fake.requests.filter((request) => request.kind === "dialog.confirm").length;
    fireEvent.click(await screen.findByRole("button", { name: "打开最近一次" }));
    await waitFor(() => expect(document.querySelector('[data-block="l1"]')).not.toBeNull());
    fireEvent.click(document.querySelector('[data-block="l1"]')!);
    expect(screen.getByRole("textbox", { name: "第 1 页第 1 块" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await waitFor(() => expect(confirms()).toBe(1));
    expect(screen.getByRole("textbox", { name: "第 1 页第 1 块" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "历史记录" })).toBeNull();

    leave = true;
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await screen.findByRole("heading", { name: "历史记录" });
    expect(confirms()).toBe(2);
  });

  test("files given to the program become jobs of the entry shown, else of the woodblock entry", async () => {
    const waiting: string[][] = [["/scans/a.pdf", "/scans/b.png"]];
    const submitted: Array<{ path: unknown; mode: unknown }> = [];
    const fake = answeringAdapter({
      ...healthy,
      list_jobs: () => [],
      list_books: () => [],
      page_image: () => Promise.reject(new BridgeError("无")),
      "files.takeOpened": () => waiting.shift() ?? [],
      submit_job: (request) => {
        const args = request.kind === "invoke" ? (request.args.args as Record<string, unknown>) : {};
        submitted.push({ path: args.path, mode: args.mode });
        return { id: `job_${submitted.length}` };
      },
      get_job: (request) =>
        jobRecord([{ index: 1, state: "queued", text: "", lines: [] }], {
          id: request.kind === "invoke" ? String(request.args.id) : "",
          mode: "books",
          state: "queued",
        }),
    });
    renderShell(fake.adapter);
    // The command line's files, taken at start, in the woodblock entry shown first.
    // Each file takes a few steps through the bridge: room for a busy machine.
    const slow = { timeout: 5000 };
    await waitFor(
      () =>
        expect(submitted).toEqual([
          { path: "/scans/a.pdf", mode: "tibetan" },
          { path: "/scans/b.png", mode: "tibetan" },
        ]),
      slow,
    );

    // Handed over later, while the book entry is shown: that entry takes them.
    fireEvent.click(screen.getByRole("button", { name: /藏文书籍/ }));
    await screen.findByRole("heading", { name: "藏文书籍（混合排版）" }, slow);
    waiting.push(["/scans/c.tif"]);
    act(() => fake.emit("files-opened", { count: 1 }));
    await waitFor(() => expect(submitted.at(-1)).toEqual({ path: "/scans/c.tif", mode: "books" }), slow);

    // From a view that is no entry they go to the woodblock entry, which is shown.
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await screen.findByRole("heading", { name: "历史记录" }, slow);
    waiting.push(["/scans/d.jpg"]);
    act(() => fake.emit("files-opened", { count: 1 }));
    await waitFor(() => expect(submitted.at(-1)).toEqual({ path: "/scans/d.jpg", mode: "tibetan" }), slow);
    expect(screen.queryByRole("heading", { name: "历史记录" })).toBeNull();
    expect(submitted).toHaveLength(4);
  });

  test("a changeLocale answered with zh keeps the page in zh", async () => {
    function Switcher() {
      const { locale, changeLocale } = useI18n();
      const [error, setError] = useState("");
      return (
        <>
          <span data-testid="locale">{locale}</span>
          <button onClick={() => changeLocale("bo").catch((e: Error) => setError(e.message))}>bo</button>
          <span data-testid="error">{error}</span>
        </>
      );
    }
    let setLocaleAnswer: () => unknown = () => ({ locale: "zh" });
    setBridgeAdapter(host({ app_info: () => ({ locale: "zh" }), set_locale: () => setLocaleAnswer() }).adapter);
    render(
      <I18nProvider>
        <Switcher />
      </I18nProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "bo" }));
    await waitFor(() => expect(document.documentElement.lang).toBe("zh"));
    expect(screen.getByTestId("locale").textContent).toBe("zh");

    setLocaleAnswer = () => {
      throw new BridgeError("无法保存设置：磁盘已满");
    };
    fireEvent.click(screen.getByRole("button", { name: "bo" }));
    await waitFor(() => expect(screen.getByTestId("error").textContent).toBe("无法保存设置：磁盘已满"));
    expect(screen.getByTestId("locale").textContent).toBe("zh");
  });

  test("useI18n outside the provider says so", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    function Orphan() {
      useI18n();
      return null;
    }
    expect(() => render(<Orphan />)).toThrow("useI18n must be used within I18nProvider");
    quiet.mockRestore();
  });
});

describe("ErrorBoundary", () => {
  test("a failing view shows the crash card with its message; 重试 draws it again", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    let broken = true;
    function Fragile() {
      if (broken) throw new Error("页面数据缺少 pages\n第二行");
      return <p>重新画好了</p>;
    }
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    );
    const card = screen.getByRole("alert");
    expect(within(card).getByRole("heading", { name: "界面出错" })).toBeTruthy();
    expect(card.querySelector("pre")!.textContent).toBe("页面数据缺少 pages\n第二行");
    expect(quiet.mock.calls.some((call) => call[0] === "ui_crash")).toBe(true);
    broken = false;
    fireEvent.click(within(card).getByRole("button", { name: "重试" }));
    expect(await screen.findByText("重新画好了")).toBeTruthy();
    quiet.mockRestore();
  });
});

describe("DropZone", () => {
  const filters = [{ name: "文档与图片", extensions: ["pdf", "png"] }];

  function zone(answer: (request: BridgeRequest) => unknown, props: { disabled?: boolean; multiple?: boolean } = {}) {
    const fake = recordingAdapter(answer);
    setBridgeAdapter(fake.adapter);
    const onFiles = vi.fn();
    const view = render(
      <DropZone onFiles={onFiles} filters={filters} {...props}>
        <strong>拖入文件</strong>
      </DropZone>,
    );
    const box = view.container.querySelector(".dropzone") as HTMLElement;
    box.getBoundingClientRect = () => ({ left: 100, top: 100, right: 400, bottom: 300, width: 300, height: 200, x: 100, y: 100, toJSON: () => ({}) });
    return { fake, onFiles, box };
  }

  test.each<[string, unknown, string[][]]>([
    ["a list", ["/a.pdf", "/b.png"], [["/a.pdf", "/b.png"]]],
    ["one path", "/a.pdf", [["/a.pdf"]]],
    ["a cancel", null, []],
  ])("the button opens the dialog; %s is handed on as it should be", async (_label, answer, calls) => {
    const { fake, onFiles } = zone(() => answer, { multiple: true });
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    await waitFor(() => expect(fake.requests).toHaveLength(1));
    expect(fake.requests[0]).toEqual({ kind: "dialog.open", options: { multiple: true, directory: false, filters } });
    await act(async () => {});
    expect(onFiles.mock.calls).toEqual(calls.map((paths) => [paths]));
  });

  test("a drop inside hands every path on in order, even with multiple off; outside or disabled does nothing", () => {
    const { fake, onFiles, box } = zone(() => null);
    fireEvent.dragEnter(box);
    expect(box.className).toBe("dropzone over");
    act(() => fake.emit("drag-drop", { paths: ["/c.pdf", "", "/a.png", "/b.tif"], x: 150, y: 150 }));
    expect(box.className).toBe("dropzone");
    act(() => fake.emit("drag-drop", { paths: ["/far.pdf"], x: 20, y: 20 }));
    act(() => fake.emit("drag-drop", { paths: ["", ""], x: 150, y: 150 }));
    expect(onFiles.mock.calls).toEqual([[["/c.pdf", "/a.png", "/b.tif"]]]);
  });

  test("a disabled zone clears its highlight on a drop and takes nothing, and its button asks no dialog", () => {
    const { fake, onFiles, box } = zone(() => ["/a.pdf"], { disabled: true });
    fireEvent.dragEnter(box);
    expect(box.className).toBe("dropzone over");
    act(() => fake.emit("drag-drop", { paths: ["/a.pdf"], x: 150, y: 150 }));
    expect(box.className).toBe("dropzone");
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    expect(onFiles).not.toHaveBeenCalled();
    expect(fake.requests).toEqual([]);
  });
});

describe("external links", () => {
  test.each<[string, string, string, Partial<MouseEventInit>, boolean]>([
    ["a new-window https link", "https://example.org/", "_blank", {}, true],
    ["a mailto link with Ctrl", "mailto:a@example.org", "", { ctrlKey: true }, true],
    ["a plain click on a same-window link", "https://example.org/", "", {}, false],
    ["an ftp link in a new window", "ftp://example.org/", "_blank", {}, false],
    ["a middle click", "https://example.org/", "_blank", { button: 1 }, false],
    ["a click with Alt", "https://example.org/", "_blank", { altKey: true }, false],
  ])("%s goes to the system handler: %s", async (_label, href, target, init, routed) => {
    const { routeExternalLinks } = await import("../src/bridge/links");
    const fake = recordingAdapter();
    setBridgeAdapter(fake.adapter);
    const stop = routeExternalLinks(document);
    const anchor = document.createElement("a");
    anchor.href = href;
    anchor.target = target;
    anchor.append(document.createElement("span"));
    document.body.append(anchor);
    // The window sees the click last: note whether the page cancelled it, then keep jsdom from navigating.
    let cancelledByPage: boolean | undefined;
    const last = (event: Event) => {
      cancelledByPage = event.defaultPrevented;
      event.preventDefault();
    };
    window.addEventListener("click", last);
    anchor.firstChild!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
    await act(async () => {});
    window.removeEventListener("click", last);
    stop();
    anchor.remove();
    expect(fake.requests).toEqual(routed ? [{ kind: "opener.open", target: href }] : []);
    expect(cancelledByPage).toBe(routed);
  });
});
