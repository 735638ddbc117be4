import { Download, Shuffle } from "lucide-react";
import { exportBook, previewBook } from "../../api/commands";
import type { BookSummary } from "../../api/types";
import { saveDialog } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import {
  BOOK_EXPORT_FORMATS,
  exportDialogOptions,
  exportable,
  offersPartial,
  readPreview,
  sendsPartial,
} from "./bookModel";
import type { BookStudioSetters, BookStudioState, RunBookAction } from "./studioState";

export interface BookExportBarProps {
  book: BookSummary;
  busy: boolean;
  state: Pick<BookStudioState, "exportFormat" | "partial">;
  set: Pick<BookStudioSetters, "exportFormat" | "partial" | "preview">;
  runBookAction: RunBookAction;
  onToast: (text: string) => void;
}

/** The export steps of a book: the format, the sampled preview, the whole-book export and its partial mode. */
export function BookExportBar({ book, busy, state, set, runBookAction, onToast }: BookExportBarProps) {
  const exportWhole = async () => {
    const format = state.exportFormat;
    let path: string | null;
    try {
      path = await saveDialog(exportDialogOptions(book.title, format));
    } catch (error) {
      onToast(errorText(error));
      return;
    }
    if (!path) return;
    const partial = sendsPartial(book, state.partial);
    await runBookAction(async () => {
      const file = await exportBook(book.id, format, path, partial);
      onToast(`已导出 ${file.filename}`);
    }, undefined, true);
  };

  const sample = () => {
    const show = set.preview();
    void runBookAction(async () => {
      show(readPreview(await previewBook(book.id)));
    }, undefined, true);
  };

  return (
    <section className="book-export" aria-label="整书导出">
      <div className="book-export-bar">
        <select
          className="books-input"
          aria-label="导出格式"
          value={state.exportFormat}
          disabled={busy}
          onChange={(event) => set.exportFormat(event.target.value)}
        >
          {BOOK_EXPORT_FORMATS.map((entry) => (
            <option key={entry.format} value={entry.format}>
              {entry.label}
            </option>
          ))}
        </select>
        <button type="button" className="btn" disabled={busy || book.fileCount === 0} onClick={sample}>
          <Shuffle size={13} strokeWidth={1.9} aria-hidden="true" />
          抽 3 页预览
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={busy || !exportable(book, state.partial)}
          onClick={() => void exportWhole()}
        >
          <Download size={13} strokeWidth={1.9} aria-hidden="true" />
          导出整书
        </button>
      </div>
      {offersPartial(book) && (
        <label className="book-partial">
          <input
            type="checkbox"
            checked={state.partial}
            disabled={busy || book.donePages <= 0}
            onChange={(event) => set.partial(event.target.checked)}
          />
          <span className="muted">含缺页导出已完成部分（{book.donePages} 页）</span>
        </label>
      )}
      <p className="muted book-export-note">
        先抽头中尾三页看阅读顺序，再打全本。EPUB 带封面、目录和著录。全书完成可直接导出；未完成时可勾选部分导出。
      </p>
    </section>
  );
}
