import { describe, expect, test, vi } from "vitest";
import type { ExportFile } from "../src/api/types";
import { BridgeError } from "../src/bridge/errors";
import { exportJobAs, type ExportHost } from "../src/bench/exportActions";
import { EXPORT_ACTIONS } from "../src/bench/actions";
import { PRINT_PECHA_ACTION, makePechaPrintFile, type PechaPrintContext, type PrintHost } from "../src/pecha/printAction";
import {
  exportDialogOptions,
  exportSizeKb,
  exportedToast,
  fileStem,
  jobExportFormats,
} from "../src/bench/jobExport";
import { defaultPechaOptions } from "../src/pecha/pechaLayout";

const entry = (format: string) => {
  const found = jobExportFormats.find((candidate) => candidate.format === format);
  if (!found) throw new Error(format);
  return found;
};

describe("export formats and file names", () => {
  test("the offered formats, in order, with their extensions", () => {
    expect(jobExportFormats.map((f) => [f.format, f.label, f.extension])).toEqual([
      ["docx", "Word", "docx"],
      ["txtPlain", "纯文本", "txt"],
      ["md", "Markdown", "md"],
      ["jsonl", "JSONL", "jsonl"],
      ["csv", "CSV", "csv"],
      ["pdfLayered", "可搜索 PDF", "pdf"],
    ]);
  });

  test.each([
    ["scan.pdf", "scan"],
    ["scan.final.pdf", "scan.final"],
    [".pdf", ".pdf"],
    ["notes.", "notes"],
    ["dpe", "dpe"],
    ["a.b.", "a.b"],
  ])("the stem of %j is %j", (name, stem) => {
    expect(fileStem(name)).toBe(stem);
  });

  test.each([
    ["scan.pdf", "docx", "scan.docx", { name: "Word", extensions: ["docx"] }],
    [".pdf", "docx", ".pdf.docx", { name: "Word", extensions: ["docx"] }],
    ["notes.", "txtPlain", "notes.txt", { name: "纯文本", extensions: ["txt"] }],
    ["dpe.pdf", "pdfLayered", "dpe.pdf", { name: "可搜索 PDF", extensions: ["pdf"] }],
  ])("%j in %s proposes %j", (name, format, defaultPath, filter) => {
    expect(exportDialogOptions(name, entry(format))).toEqual({ defaultPath, filters: [filter] });
  });

  test.each([
    [0, 1],
    [1, 1],
    [1535, 1],
    [1536, 2],
    [2048, 2],
    [1024 * 1024, 1024],
  ])("%i bytes are reported as %i KB", (bytes, kb) => {
    expect(exportSizeKb(bytes)).toBe(kb);
    expect(exportedToast({ filename: "a.txt", bytes })).toBe(`已导出 a.txt（${kb} KB）`);
  });

  test.each([
    ["a job not done", { ready: false, running: null }, "纯文本", "任务完成后才能导出", true],
    ["idle", { ready: true, running: null }, "纯文本", "只保留识别文字", false],
    ["exporting this format", { ready: true, running: "txtPlain" }, "导出中…", "只保留识别文字", true],
    ["exporting another format", { ready: true, running: "docx" }, "纯文本", "只保留识别文字", true],
  ] as const)("the plain-text action of %s", (_, state, label, title, disabled) => {
    const action = EXPORT_ACTIONS[1];
    const ctx = { job: { id: "job_1", name: "dpe.pdf" }, toast: () => {}, ...state };
    expect(action.name).toBe("txtPlain");
    expect({ label: action.label(ctx), title: action.title(ctx), disabled: !action.enabled(ctx) }).toEqual({ label, title, disabled });
  });

  test.each([
    ["with sides", 1, false, "font", "导出印刷版", true],
    ["without sides", 0, false, "font", "导出印刷版", false],
    ["while a file is made", 1, true, "font", "生成中…", false],
    // Until the face has loaded, the sides are broken by the unit measure, which leaves lines half empty.
    ["before the face has loaded", 1, false, null, "导出印刷版", false],
  ])("the print action %s", (_, sideCount, printing, font, label, enabled) => {
    const ctx: PechaPrintContext = {
      sides: Array.from({ length: sideCount }, () => ["ཀ"]),
      title: "t",
      options: defaultPechaOptions(),
      font,
      printing,
      toast: () => {},
    };
    expect([PRINT_PECHA_ACTION.label(ctx), PRINT_PECHA_ACTION.enabled(ctx)]).toEqual([label, enabled]);
  });
});

/** A host whose every step can be answered or made to fail; it records what was asked. */
function fakeHost(overrides: Partial<ExportHost & PrintHost> = {}) {
  const host: ExportHost & PrintHost = {
    saveDialog: vi.fn(async () => "/out/file"),
    exportJob: vi.fn(async (_id: string, _format: string, path: string): Promise<ExportFile> => ({ path, filename: "file", bytes: 2048 })),
    pechaFont: vi.fn(async () => "QUJD"),
    saveHtml: vi.fn(async (path: string) => path),
    openPath: vi.fn(async () => {}),
    ...overrides,
  };
  const toasts: string[] = [];
  return { host, toasts, toast: (text: string) => toasts.push(text) };
}

const fail = (text: string) =>
  vi.fn(async () => {
    throw new BridgeError(text);
  });

describe("exporting a job", () => {
  const job = { id: "job_1", name: "dpe.pdf" };

  test("the chosen path goes to the back end and the toast names the written file", async () => {
    const { host, toasts, toast } = fakeHost({ saveDialog: vi.fn(async () => "/out/x/dpe.md") });
    await exportJobAs(job, entry("md"), toast, host);
    expect(host.saveDialog).toHaveBeenCalledWith({ defaultPath: "dpe.md", filters: [{ name: "Markdown", extensions: ["md"] }] });
    expect(host.exportJob).toHaveBeenCalledWith("job_1", "md", "/out/x/dpe.md");
    expect(toasts).toEqual(["已导出 file（2 KB）"]);
  });

  test("a cancelled dialog ends quietly", async () => {
    const { host, toasts, toast } = fakeHost({ saveDialog: vi.fn(async () => null) });
    await exportJobAs(job, entry("docx"), toast, host);
    expect(host.exportJob).not.toHaveBeenCalled();
    expect(toasts).toEqual([]);
  });

  test.each([
    ["the dialog", { saveDialog: fail("程序后端的应答格式不对") }, "导出失败：程序后端的应答格式不对"],
    ["the export", { exportJob: fail("缺少第 3 页的页面图片，无法生成双层 PDF") }, "导出失败：缺少第 3 页的页面图片，无法生成双层 PDF"],
  ])("a failure of %s is reported after its prefix", async (_, overrides, message) => {
    const { toasts, toast, host } = fakeHost(overrides);
    await exportJobAs(job, entry("pdfLayered"), toast, host);
    expect(toasts).toEqual([message]);
  });
});

describe("making the print file", () => {
  const input = { sides: [["ཀ་ཁ་"]], title: "scan.final.pdf", options: defaultPechaOptions(), font: "QUJD" as string | null };

  test("the file is built with the held font, saved where chosen, announced and opened", async () => {
    const { host, toasts, toast } = fakeHost({ saveHtml: vi.fn(async () => "/chosen/answered.html") });
    await makePechaPrintFile(input, toast, host);
    expect(host.pechaFont).not.toHaveBeenCalled();
    expect(host.saveDialog).toHaveBeenCalledWith({
      defaultPath: "scan.final-pecha.html",
      filters: [{ name: "打印文件", extensions: ["html"] }],
    });
    const [path, html] = vi.mocked(host.saveHtml).mock.calls[0];
    expect(path).toBe("/out/file");
    expect(html).toContain("base64,QUJD");
    expect(html).toContain("ཀ་ཁ་");
    expect(toasts).toEqual(["已生成印刷文件，可在浏览器中打印或保存 PDF"]);
    expect(host.openPath).toHaveBeenCalledWith("/chosen/answered.html");
  });

  test("without a held font the back end is asked again", async () => {
    const { host, toast } = fakeHost({ pechaFont: vi.fn(async () => "WFla") });
    await makePechaPrintFile({ ...input, font: null }, toast, host);
    expect(host.pechaFont).toHaveBeenCalledTimes(1);
    expect(vi.mocked(host.saveHtml).mock.calls[0][1]).toContain("base64,WFla");
  });

  test.each([
    ["the font", { pechaFont: fail("无法读取藏文字体：No such file or directory") }, "生成印刷文件失败：无法读取藏文字体：No such file or directory", false],
    ["the write", { saveHtml: fail("打印文件超出大小限制") }, "生成印刷文件失败：打印文件超出大小限制", true],
    ["the dialog", { saveDialog: fail("对话框失败") }, "生成印刷文件失败：对话框失败", true],
  ])("a failure of %s is reported and nothing is opened", async (_, overrides, message, asked) => {
    const { host, toasts, toast } = fakeHost(overrides);
    await makePechaPrintFile({ ...input, font: null }, toast, host);
    expect(toasts).toEqual([message]);
    expect(vi.mocked(host.saveDialog).mock.calls.length > 0).toBe(asked);
    expect(host.openPath).not.toHaveBeenCalled();
  });

  test("a cancelled dialog writes nothing and says nothing; no sides do nothing at all", async () => {
    const cancelled = fakeHost({ saveDialog: vi.fn(async () => null) });
    await makePechaPrintFile(input, cancelled.toast, cancelled.host);
    expect(cancelled.host.saveHtml).not.toHaveBeenCalled();
    expect(cancelled.toasts).toEqual([]);

    const empty = fakeHost();
    await makePechaPrintFile({ ...input, sides: [], font: null }, empty.toast, empty.host);
    expect(empty.host.pechaFont).not.toHaveBeenCalled();
    expect(empty.host.saveDialog).not.toHaveBeenCalled();
  });

  test("a file the system cannot open is no failure", async () => {
    const { host, toasts, toast } = fakeHost({ openPath: fail("no handler") });
    await makePechaPrintFile(input, toast, host);
    expect(toasts).toEqual(["已生成印刷文件，可在浏览器中打印或保存 PDF"]);
  });
});
