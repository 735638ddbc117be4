/**
 * The pecha print file: built from the sides the preview shows, written where the user chooses and
 * opened in the system's browser. The host is passed in, so the steps and their messages can be run
 * without one.
 */
import { Printer } from "lucide-react";
import { pechaFont, saveAndOpenHtml } from "../api/commands";
import type { Action } from "../actions/action";
import { openPath, saveDialog } from "../bridge/bridge";
import { errorText } from "../bridge/errors";
import type { SaveDialogOptions } from "../bridge/protocol";
import type { PechaOptions } from "./pechaLayout";
import { buildPechaPrintHtml, pechaFileName } from "./pechaPrint";

export interface PrintHost {
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
  pechaFont: () => Promise<string>;
  saveHtml: (path: string, html: string) => Promise<string>;
  openPath: (path: string) => Promise<void>;
}

export const bridgePrintHost: PrintHost = { saveDialog, pechaFont, saveHtml: saveAndOpenHtml, openPath };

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
  host: PrintHost = bridgePrintHost,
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

/** What the print action of the pecha preview may read. */
export interface PechaPrintContext extends PechaPrintInput {
  printing: boolean;
  toast: (text: string) => void;
}

export const PRINT_PECHA_ACTION: Action<"printPecha", PechaPrintContext> = {
  name: "printPecha",
  label: (ctx) => (ctx.printing ? "生成中…" : "导出印刷版"),
  icon: () => Printer,
  shown: () => true,
  // The sides are broken by measuring the face, which is only right once the face has loaded.
  enabled: (ctx) => ctx.sides.length > 0 && !ctx.printing && ctx.font !== null,
  perform: (ctx) => makePechaPrintFile(ctx, ctx.toast),
};
