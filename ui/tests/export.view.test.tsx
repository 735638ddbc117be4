// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { JobExportButtons } from "../src/bench/JobExportButtons";
import { PechaPreview } from "../src/pecha/PechaPreview";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { recordingAdapter } from "./fakeAdapter";

afterEach(() => {
  cleanup();
  setBridgeAdapter(undefined);
});

/** A promise the test settles by hand. */
function gate<T>() {
  let open!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}

function host(answer: (request: BridgeRequest) => unknown) {
  const fake = recordingAdapter(answer);
  setBridgeAdapter(fake.adapter);
  return fake;
}

const labels = () => screen.getAllByRole("button").map((button) => button.textContent);

describe("export buttons", () => {
  test("a job that is not done offers every format disabled, saying why", () => {
    host(() => null);
    render(<JobExportButtons jobId="job_1" name="dpe.pdf" onToast={() => {}} disabled />);
    const group = screen.getByRole("group", { name: "导出" });
    const buttons = [...group.querySelectorAll("button")];
    expect(buttons.map((button) => button.textContent)).toEqual(["Word", "纯文本", "Markdown", "JSONL", "CSV", "可搜索 PDF"]);
    expect(buttons.every((button) => button.disabled && button.title === "任务完成后才能导出")).toBe(true);
  });

  test("while one format exports it reads 导出中… and every button waits; then the toast names the file", async () => {
    const answer = gate<unknown>();
    const fake = host((request) => {
      if (request.kind === "dialog.save") return "/out/dpe.docx";
      if (request.kind === "invoke" && request.cmd === "export_job") return answer.promise;
      return null;
    });
    const toasts: string[] = [];
    render(<JobExportButtons jobId="job_1" name="dpe.pdf" onToast={(text) => toasts.push(text)} disabled={false} />);
    fireEvent.click(screen.getByRole("button", { name: "Word" }));
    await screen.findByRole("button", { name: "导出中…" });
    expect(labels()).toEqual(["导出中…", "纯文本", "Markdown", "JSONL", "CSV", "可搜索 PDF"]);
    const buttons = screen.getAllByRole("button") as HTMLButtonElement[];
    expect(buttons.every((button) => button.disabled)).toBe(true);
    expect(buttons[1].title).toBe("只保留识别文字");
    // A click on a waiting button starts nothing.
    fireEvent.click(buttons[1]);

    await act(async () => answer.open({ path: "/out/dpe.docx", filename: "dpe.docx", bytes: 1536 }));
    await waitFor(() => expect(labels()[0]).toBe("Word"));
    expect(toasts).toEqual(["已导出 dpe.docx（2 KB）"]);
    expect(fake.requests.filter((request) => request.kind === "invoke")).toEqual([
      { kind: "invoke", cmd: "export_job", args: { args: { id: "job_1", format: "docx", path: "/out/dpe.docx" } } },
    ]);
    expect((screen.getAllByRole("button") as HTMLButtonElement[]).every((button) => !button.disabled)).toBe(true);
  });
});

const TEXT = Array.from({ length: 40 }, (_, i) => `ཀ་ཁ་ག་ང་ཅ་ཆ་ཇ་ཉ། ${i}\n`).join("");

describe("pecha preview", () => {
  test("an empty text: the empty note and a disabled print button", async () => {
    host((request) => (request.kind === "invoke" && request.cmd === "pecha_font" ? "QUJD" : null));
    render(<PechaPreview text={"  \n "} title="dpe.pdf" onToast={() => {}} />);
    expect(screen.getByText("识别完成后，在这里预览并排版经页")).toBeTruthy();
    expect((screen.getByRole("button", { name: "导出印刷版" }) as HTMLButtonElement).disabled).toBe(true);
    await screen.findByText("0 叶面 · Unicode 藏文排版");
  });

  test("the status line follows the font: loading, then the side count, or the failure", async () => {
    const font = gate<unknown>();
    host((request) => (request.kind === "invoke" && request.cmd === "pecha_font" ? font.promise : null));
    render(<PechaPreview text={TEXT} title="dpe.pdf" onToast={() => {}} />);
    expect(screen.getByRole("status").textContent).toBe("正在加载藏文字体…");
    const sides = document.querySelectorAll("svg.pecha-side").length;
    expect(sides).toBeGreaterThan(0);
    await act(async () => font.open("QUJD"));
    expect(screen.getByRole("status").textContent).toBe(`${sides} 叶面 · Unicode 藏文排版`);

    cleanup();
    host((request) => {
      if (request.kind === "invoke" && request.cmd === "pecha_font") throw new BridgeError("无法读取藏文字体：No such file or directory");
      return null;
    });
    render(<PechaPreview text={TEXT} title="dpe.pdf" onToast={() => {}} />);
    await screen.findByText("藏文字体加载失败：无法读取藏文字体：No such file or directory");
    // The preview still draws.
    expect(document.querySelectorAll("svg.pecha-side").length).toBe(sides);
  });

  test("the options redraw the sides: lines per side, start folio, prefix, mirror", async () => {
    host((request) => (request.kind === "invoke" && request.cmd === "pecha_font" ? "QUJD" : null));
    render(<PechaPreview text={TEXT} title="dpe.pdf" onToast={() => {}} />);
    const count = () => document.querySelectorAll("svg.pecha-side").length;
    const six = count();
    fireEvent.change(screen.getByLabelText("每面行数"), { target: { value: "4" } });
    expect(count()).toBeGreaterThan(six);
    fireEvent.change(screen.getByLabelText("起始叶码"), { target: { value: "10" } });
    fireEvent.change(screen.getByLabelText("字母前缀"), { target: { value: "ཀa" } });
    expect(screen.getByRole("img", { name: "Pecha ཀ༡༡" })).toBeTruthy();
    expect([...document.querySelectorAll("figcaption")].slice(0, 3).map((caption) => caption.textContent)).toEqual([
      "第 10 叶 · 正面",
      "第 10 叶 · 反面",
      "第 11 叶 · 正面",
    ]);
    fireEvent.change(screen.getByLabelText("起始叶码"), { target: { value: "" } });
    expect(screen.getAllByRole("img")[0].getAttribute("aria-label")).toBe("Pecha ཀ༡");
    fireEvent.click(screen.getByLabelText("镜像制版"));
    const groups = [...document.querySelectorAll("svg.pecha-side > g")];
    expect(groups.every((group) => group.getAttribute("transform") === "translate(1200 0) scale(-1 1)")).toBe(true);
  });

  test("the print button reads 生成中… while the file is made", async () => {
    const written = gate<unknown>();
    const fake = host((request) => {
      if (request.kind === "invoke" && request.cmd === "pecha_font") return "QUJD";
      if (request.kind === "dialog.save") return "/out/dpe-pecha.html";
      if (request.kind === "invoke" && request.cmd === "save_and_open_html") return written.promise;
      return null;
    });
    const toasts: string[] = [];
    render(<PechaPreview text={TEXT} title="dpe.pdf" onToast={(text) => toasts.push(text)} />);
    await screen.findByText(/叶面 · Unicode 藏文排版/);
    fireEvent.click(screen.getByRole("button", { name: "导出印刷版" }));
    const busy = (await screen.findByRole("button", { name: "生成中…" })) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await act(async () => written.open("/out/dpe-pecha.html"));
    await screen.findByRole("button", { name: "导出印刷版" });
    expect(toasts).toEqual(["已生成印刷文件，可在浏览器中打印或保存 PDF"]);
    expect(fake.requests.at(-1)).toEqual({ kind: "opener.open", target: "/out/dpe-pecha.html" });
    const save = fake.requests.find((request) => request.kind === "invoke" && request.cmd === "save_and_open_html");
    expect(save?.kind === "invoke" && String(save.args.html)).toContain("ཀ་ཁ་ག་ང་ཅ་ཆ་ཇ་ཉ།");
  });
});
