import {
  Archive,
  ArchiveRestore,
  ArrowDown,
  ArrowRight,
  ArrowUp,
  Download,
  FileX,
  ImagePlus,
  RotateCcw,
  Save,
  Shuffle,
  Trash2,
  X,
} from "lucide-react";
import {
  archiveBook,
  attachJobs,
  clearBookCover,
  deleteBook,
  detachBookJob,
  exportBook,
  previewBook,
  renameBook,
  reorderBook,
  saveBookToc,
  setBookCover,
  updateBookCatalog,
} from "../../api/commands";
import type { BookSummary, TocNode } from "../../api/types";
import { confirmDialog, openDialog, saveDialog } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import {
  COVER_DIALOG,
  catalogArgs,
  deleteQuestion,
  exportDialogOptions,
  exportable,
  isArchived,
  movedOrder,
  readPreview,
  renameTitle,
  sendsPartial,
  singlePath,
  type BookPreview,
  type BookReview,
  type CatalogForm,
} from "./bookModel";
import { danglingExportQuestion, danglingTocEntries, detachQuestion, lastBookPage } from "../../lib/tocLoss";
import { always, type Action } from "../../actions/action";
import type { RunBookAction } from "./studioState";

/** What the studio's actions read: the shown book and the studio's state around it. */
export interface BookActionContext {
  book: BookSummary;
  busy: boolean;
  titleField: string;
  catalog: CatalogForm;
  cover: string | null;
  exportFormat: string;
  partial: boolean;
  review: BookReview | null;
  tocDraft: TocNode[] | null;
}

/** What the actions may do besides calling the back end. */
export interface BookOperations {
  run: RunBookAction;
  toast: (text: string) => void;
  open: (jobId: string, mode: string, page?: number | null) => void;
  /** Called when a preview is asked for; the preview given to its result shows only while the book is unchanged. */
  previewFor: () => (preview: BookPreview) => void;
  /** The book was deleted. */
  closed: () => void;
}

/** The operations of the studio that its buttons dispatch. */
export type BookActionName =
  | "uploadCover"
  | "clearCover"
  | "saveCatalog"
  | "preview"
  | "exportBook"
  | "saveToc"
  | "restoreToc"
  | "archive"
  | "deleteBook";

export type BookAction = Action<BookActionName, BookActionContext, BookOperations>;
const idle = (ctx: BookActionContext) => !ctx.busy;

/** A native dialog's answer, or undefined after a failure of the dialog itself, which is shown as a toast. */
async function ask<T>(dialog: () => Promise<T>, ops: BookOperations): Promise<T | undefined> {
  try {
    return await dialog();
  } catch (error) {
    ops.toast(errorText(error));
    return undefined;
  }
}

export const BOOK_ACTIONS: Record<BookActionName, BookAction> = {
  uploadCover: {
    name: "uploadCover",
    label: () => "上传封面",
    icon: () => ImagePlus,
    shown: always,
    enabled: idle,
    async perform({ book }, ops) {
      const path = singlePath((await ask(() => openDialog(COVER_DIALOG), ops)) ?? null);
      if (path !== null) await ops.run(() => setBookCover(book.id, path), "封面已更新");
    },
  },
  clearCover: {
    name: "clearCover",
    label: () => "移除",
    icon: () => X,
    shown: always,
    enabled: (ctx) => !ctx.busy && ctx.cover !== null,
    perform: ({ book }, ops) => ops.run(() => clearBookCover(book.id), "已移除封面"),
  },
  saveCatalog: {
    name: "saveCatalog",
    label: () => "保存著录",
    icon: () => Save,
    shown: always,
    enabled: idle,
    perform: ({ book, catalog }, ops) => ops.run(() => updateBookCatalog(book.id, catalogArgs(catalog)), "著录已保存"),
  },
  preview: {
    name: "preview",
    label: () => "抽 3 页预览",
    icon: () => Shuffle,
    shown: always,
    enabled: (ctx) => !ctx.busy && ctx.book.fileCount > 0,
    async perform({ book }, ops) {
      const show = ops.previewFor();
      // Reading a sample changes nothing stored: the studio's forms stay as they are.
      await ops.run(async () => show(readPreview(await previewBook(book.id))), undefined, true);
    },
  },
  exportBook: {
    name: "exportBook",
    label: () => "导出整书",
    icon: () => Download,
    shown: always,
    enabled: (ctx) => !ctx.busy && exportable(ctx.book, ctx.partial),
    async perform({ book, exportFormat, partial }, ops) {
      // Entries past the book's last page would be left out of the file without a word.
      const lastPage = lastBookPage(book);
      const question = danglingExportQuestion(danglingTocEntries(book.toc, lastPage), lastPage);
      if (question !== null && !(await ask(() => confirmDialog(question), ops))) return;
      const path = await ask(() => saveDialog(exportDialogOptions(book.title, exportFormat)), ops);
      if (!path) return;
      const whole = sendsPartial(book, partial);
      await ops.run(
        async () => {
          const file = await exportBook(book.id, exportFormat, path, whole);
          ops.toast(`已导出 ${file.filename}`);
        },
        undefined,
        true,
      );
    },
  },
  saveToc: {
    name: "saveToc",
    label: () => "保存目录",
    icon: () => Save,
    shown: (ctx) => ctx.tocDraft !== null,
    enabled: idle,
    perform: ({ book, tocDraft }, ops) => ops.run(() => saveBookToc(book.id, tocDraft ?? []), "目录已保存"),
  },
  restoreToc: {
    name: "restoreToc",
    label: () => "恢复自动",
    icon: () => RotateCcw,
    shown: (ctx) => ctx.review?.tocSource === "edited",
    enabled: idle,
    perform: ({ book }, ops) => ops.run(() => saveBookToc(book.id, null), "已恢复自动目录"),
  },
  archive: {
    name: "archive",
    label: (ctx) => (isArchived(ctx.book) ? "取消归档" : "归档"),
    icon: (ctx) => (isArchived(ctx.book) ? ArchiveRestore : Archive),
    shown: always,
    enabled: always,
    perform({ book }, ops) {
      const archived = isArchived(book);
      return ops.run(() => archiveBook(book.id, !archived), archived ? "已恢复" : "已归档");
    },
  },
  deleteBook: {
    name: "deleteBook",
    label: () => "删除书",
    icon: () => Trash2,
    shown: always,
    enabled: always,
    async perform({ book }, ops) {
      if (!(await ask(() => confirmDialog(deleteQuestion(book.title)), ops))) return;
      await ops.run(async () => {
        await deleteBook(book.id);
        ops.closed();
      }, "已删除书");
    },
  },
};

/** The title field lost focus: a changed, non-empty title renames the book; anything else sends nothing. */
export async function renameFromField({ book, titleField }: BookActionContext, ops: BookOperations): Promise<void> {
  const title = renameTitle(titleField, book.title);
  if (title !== null) await ops.run(() => renameBook(book.id, title), "已改名");
}

/** A job chosen in the attach select. */
export async function attachJob({ book }: BookActionContext, ops: BookOperations, jobId: string): Promise<void> {
  if (jobId !== "") await ops.run(() => attachJobs(book.id, [jobId]), "已加入");
}

/** The operations of one member file's row. */
export type FileActionName = "moveUp" | "moveDown" | "proofread" | "detach";

/** What a file action reads: the book and the row's position in its files. */
export interface FileActionContext {
  book: BookSummary;
  index: number;
}

export interface FileAction extends Action<FileActionName, FileActionContext, BookOperations> {
  danger?: boolean;
}

function move(step: -1 | 1) {
  return ({ book, index }: FileActionContext, ops: BookOperations) => {
    const order = movedOrder(book.files, index, step);
    return order === null ? Promise.resolve() : ops.run(() => reorderBook(book.id, order));
  };
}

/** In the order of the row's buttons. */
export const FILE_ACTIONS: readonly FileAction[] = [
  {
    name: "moveUp",
    label: () => "上移",
    icon: () => ArrowUp,
    shown: always,
    enabled: ({ index }) => index > 0,
    perform: move(-1),
  },
  {
    name: "moveDown",
    label: () => "下移",
    icon: () => ArrowDown,
    shown: always,
    enabled: ({ book, index }) => index < book.files.length - 1,
    perform: move(1),
  },
  {
    name: "proofread",
    label: () => "去校对",
    icon: () => ArrowRight,
    shown: ({ book, index }) => book.files[index]?.status !== "missing",
    enabled: always,
    perform({ book, index }, ops) {
      const file = book.files[index];
      if (file) ops.open(file.jobId, book.mode);
    },
  },
  {
    name: "detach",
    label: () => "移出",
    icon: () => FileX,
    danger: true,
    shown: always,
    enabled: always,
    async perform({ book, index }, ops) {
      const file = book.files[index];
      if (!file) return;
      // Entries of the edited table of contents that point into the file leave with it: asked first.
      const question = detachQuestion(book, file);
      if (question !== null && !(await ask(() => confirmDialog(question), ops))) return;
      await ops.run(() => detachBookJob(book.id, file.jobId), "已移出");
    },
  },
];
