import { actionForKey as claimedBy, type Action, type ActionKeyEvent } from "../actions/action";
import type { BenchModel } from "./benchModel";
import { exportJobAs } from "./exportActions";
import { EXPORT_NOT_READY_HINT, jobExportFormats, type JobExportFormat, type JobExportFormatEntry } from "./jobExport";

/** The operations of the bench that its toolbar buttons and keys dispatch. */
export type BenchActionName = "previousPage" | "nextPage" | "copyPage" | "cancelJob" | "retryJob" | "retryPage" | "newFile";

/** What an action may read and call. */
export interface BenchActionContext {
  model: BenchModel;
  pageIndex: number;
  pageCount: number;
  retryingPage: number | null;
  /** Something to copy: a draft or at least one block. */
  hasText: boolean;
  goToPage: (index: number) => void;
  copyPage: () => void;
  cancel?: () => void;
  retryAll?: () => void;
  retryPage?: (index: number) => void;
  newFile?: () => void;
}

export type BenchAction = Action<BenchActionName, BenchActionContext>;

const plain = (event: ActionKeyEvent) =>
  !event.ctrlKey && !event.metaKey && !event.altKey;

export const BENCH_ACTIONS: Record<BenchActionName, BenchAction> = {
  previousPage: {
    name: "previousPage",
    label: () => "上一页",
    shown: () => true,
    enabled: (ctx) => ctx.pageIndex > 1,
    keyTest: (event) => event.key === "ArrowLeft" && plain(event),
    perform: (ctx) => ctx.goToPage(ctx.pageIndex - 1),
  },
  nextPage: {
    name: "nextPage",
    label: () => "下一页",
    shown: () => true,
    enabled: (ctx) => ctx.pageIndex < ctx.pageCount,
    keyTest: (event) => event.key === "ArrowRight" && plain(event),
    perform: (ctx) => ctx.goToPage(ctx.pageIndex + 1),
  },
  copyPage: {
    name: "copyPage",
    label: () => "复制本页",
    shown: () => true,
    enabled: (ctx) => ctx.hasText,
    perform: (ctx) => ctx.copyPage(),
  },
  cancelJob: {
    name: "cancelJob",
    label: () => "取消",
    shown: (ctx) => Boolean(ctx.cancel) && ctx.model.active,
    enabled: () => true,
    perform: (ctx) => ctx.cancel?.(),
  },
  retryJob: {
    name: "retryJob",
    label: (ctx) => ctx.model.retryJobLabel,
    shown: (ctx) => Boolean(ctx.retryAll) && ctx.model.retryJobOffered,
    enabled: () => true,
    perform: (ctx) => ctx.retryAll?.(),
  },
  retryPage: {
    name: "retryPage",
    label: (ctx) => (ctx.retryingPage !== null && ctx.retryingPage === ctx.model.page?.index ? "排队中…" : "重试本页"),
    shown: (ctx) => Boolean(ctx.retryPage) && ctx.model.retryPageOffered,
    enabled: (ctx) => ctx.retryingPage === null,
    perform: (ctx) => {
      if (ctx.model.page) ctx.retryPage?.(ctx.model.page.index);
    },
  },
  newFile: {
    name: "newFile",
    label: () => "识别新文件",
    shown: (ctx) => Boolean(ctx.newFile),
    enabled: () => true,
    perform: (ctx) => ctx.newFile?.(),
  },
};

/**
 * The action a key press runs, or null. Both arrows claim their key even where there is no page to go
 * to, so the key never scrolls a pane instead.
 */
export function actionForKey(event: ActionKeyEvent): BenchAction | null {
  return claimedBy(Object.values(BENCH_ACTIONS), event);
}

/** What an export action may read: the job, whether it is done, and the export running, if any. */
export interface ExportActionContext {
  job: { id: string; name: string };
  /** The job is done. */
  ready: boolean;
  running: JobExportFormat | null;
  toast: (text: string) => void;
}

export interface ExportAction extends Action<JobExportFormat, ExportActionContext> {
  /** The hover title. */
  title: (ctx: ExportActionContext) => string;
}

function exportAction(entry: JobExportFormatEntry): ExportAction {
  return {
    name: entry.format,
    label: (ctx) => (ctx.running === entry.format ? "导出中…" : entry.label),
    title: (ctx) => (ctx.ready ? entry.hint : EXPORT_NOT_READY_HINT),
    shown: () => true,
    enabled: (ctx) => ctx.ready && ctx.running === null,
    perform: (ctx) => exportJobAs(ctx.job, entry, ctx.toast),
  };
}

/** One export action per offered format, in display order. */
export const EXPORT_ACTIONS: readonly ExportAction[] = jobExportFormats.map(exportAction);
