/**
 * The bench's way out of the program: a job exported in one format, one operation over the host's
 * dialog and command; the export buttons only hold the running mark and draw it. The host is passed
 * in, so the steps and their messages can be run without one.
 */
import { exportJob } from "../api/commands";
import type { ExportFile } from "../api/types";
import { saveDialog } from "../bridge/bridge";
import { errorText } from "../bridge/errors";
import type { SaveDialogOptions } from "../bridge/protocol";
import { exportDialogOptions, exportedToast, type JobExportFormatEntry } from "./jobExport";

export interface ExportHost {
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
  exportJob: (id: string, format: string, path: string) => Promise<ExportFile>;
}

export const bridgeExportHost: ExportHost = { saveDialog, exportJob };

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
