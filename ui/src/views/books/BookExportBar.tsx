import { BookActionButton } from "./BookActionButton";
import { BOOK_ACTIONS, type BookActionContext, type BookOperations } from "./bookActions";
import { BOOK_EXPORT_FORMATS, offersPartial } from "./bookModel";
import type { BookStudioSetters } from "./studioState";

export interface BookExportBarProps {
  ctx: BookActionContext;
  ops: BookOperations;
  set: Pick<BookStudioSetters, "exportFormat" | "partial">;
}

/** The export steps of a book: the format, the sampled preview, the whole-book export and its partial mode. */
export function BookExportBar({ ctx, ops, set }: BookExportBarProps) {
  const { book, busy } = ctx;
  return (
    <section className="book-export" aria-label="整书导出">
      <div className="book-export-bar">
        <select
          className="books-input"
          aria-label="导出格式"
          value={ctx.exportFormat}
          disabled={busy}
          onChange={(event) => set.exportFormat(event.target.value)}
        >
          {BOOK_EXPORT_FORMATS.map((entry) => (
            <option key={entry.format} value={entry.format}>
              {entry.label}
            </option>
          ))}
        </select>
        <BookActionButton action={BOOK_ACTIONS.preview} ctx={ctx} ops={ops} />
        <BookActionButton action={BOOK_ACTIONS.exportBook} ctx={ctx} ops={ops} variant="btn-primary" />
      </div>
      {offersPartial(book) && (
        <label className="book-partial">
          <input
            type="checkbox"
            checked={ctx.partial}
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
