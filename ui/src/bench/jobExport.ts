/** The export formats of a finished job, as the bench offers them, and the rules of their files. */
import type { DialogFilter } from "../bridge/protocol";

export type JobExportFormat = "docx" | "txtPlain" | "md" | "jsonl" | "csv" | "pdfLayered";

export interface JobExportFormatEntry {
  format: JobExportFormat;
  label: string;
  hint: string;
  extension: string;
}

/** The formats in display order. The back end also takes "txt", which the bench does not offer. */
export const jobExportFormats: readonly JobExportFormatEntry[] = [
  { format: "docx", label: "Word", hint: "可直接编辑的 .docx", extension: "docx" },
  { format: "txtPlain", label: "纯文本", hint: "只保留识别文字", extension: "txt" },
  { format: "md", label: "Markdown", hint: "带页码分节", extension: "md" },
  { format: "jsonl", label: "JSONL", hint: "每页一条，含行坐标", extension: "jsonl" },
  { format: "csv", label: "CSV", hint: "每页一行，可导入表格", extension: "csv" },
  { format: "pdfLayered", label: "可搜索 PDF", hint: "原图 + 隐藏文字层", extension: "pdf" },
];

export const EXPORT_NOT_READY_HINT = "任务完成后才能导出";

/** The name without its last extension; a name whose only dot comes first keeps it (".pdf"). */
export function fileStem(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** What the save dialog proposes for a job's export in one format. */
export function exportDialogOptions(jobName: string, entry: JobExportFormatEntry): { defaultPath: string; filters: DialogFilter[] } {
  return {
    defaultPath: `${fileStem(jobName)}.${entry.extension}`,
    filters: [{ name: entry.label, extensions: [entry.extension] }],
  };
}

/** The written size in whole kilobytes, a half rounded up, never under 1. */
export function exportSizeKb(bytes: number): number {
  return Math.max(1, Math.round(bytes / 1024));
}

export function exportedToast(file: { filename: string; bytes: number }): string {
  return `已导出 ${file.filename}（${exportSizeKb(file.bytes)} KB）`;
}
