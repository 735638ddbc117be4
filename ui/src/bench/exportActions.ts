/**
 * The bench's two ways out of the program: a job exported in one format, and the pecha print file.
 * Each is one operation over the host's dialog and commands; the components only hold the running
 * mark and draw it. The host is passed in, so the steps and their messages can be run without one.
 */
import { exportJob, pechaFont, saveAndOpenHtml } from "../api/commands";
import type { ExportFile } from "../api/types";
import { openPath, saveDialog } from "../bridge/bridge";
import { errorText } from "../bridge/errors";
import type { SaveDialogOptions } from "../bridge/protocol";
import { exportDialogOptions, exportedToast, type JobExportFormatEntry } from "./jobExport";
import type { PechaOptions } from "./pechaLayout";
import { buildPechaPrintHtml, pechaFileName } from "./pechaPrint";

export interface ExportHost {
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
  exportJob: (id: string, format: string, path: string) => Promise<ExportFile>;
  pechaFont: () => Promise<string>;
  saveHtml: (path: string, html: string) => Promise<string>;
  openPath: (path: string) => Promise<void>;
}

export const bridgeExportHost: ExportHost = {
  saveDialog,
  exportJob,
  pechaFont,
  saveHtml: saveAndOpenHtml,
  openPath,
};

/**
 * Exports the job in one format: the save dialog, then `export_job`; the toast names the file and
 * its size. A cancelled dialog ends quietly.
 */
export async function exportJobAs(
  job: { id: string; name: string },
  entry: JobExportFormatEntry,
  toast: (text: string) => void,
  host: ExportHost = bridgeExportHost,
): Promise<void> {
  try {
    const path = await host.saveDialog(exportDialogOptions(job.name, entry));
    if (!path) return;
    const file = await host.exportJob(job.id, entry.format, path);
    toast(exportedToast(file));
  } catch (error) {
    toast(`导出失败：${errorText(error)}`);
  }
}

export interface PechaPrintInput {
  sides: string[][];
  title: string;
  options: PechaOptions;
  /** The font the preview already holds, or null to ask the back end again. */
  font: string | null;
}

/**
 * Writes the print file where the user chooses and opens it in the system's browser. The file is
 * built before the dialog, so a font that cannot be had is reported without asking for a place.
 */
export async function makePechaPrintFile(
  { sides, title, options, font }: PechaPrintInput,
  toast: (text: string) => void,
  host: ExportHost = bridgeExportHost,
): Promise<void> {
  if (sides.length === 0) return;
  let written: string;
  try {
    const html = buildPechaPrintHtml(sides, title, options, font ?? (await host.pechaFont()));
    const path = await host.saveDialog({
      defaultPath: pechaFileName(title),
      filters: [{ name: "打印文件", extensions: ["html"] }],
    });
    if (!path) return;
    written = await host.saveHtml(path, html);
    toast("已生成印刷文件，可在浏览器中打印或保存 PDF");
  } catch (error) {
    toast(`生成印刷文件失败：${errorText(error)}`);
    return;
  }
  // The file is there and the toast said so; a system that cannot open it is no failure of ours.
  await host.openPath(written).catch(() => {});
}
