import { useMemo } from "react";
import type { BookSummary, JobSummary } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { BookActionButton } from "./BookActionButton";
import { BookExportBar } from "./BookExportBar";
import { BookFiles } from "./BookFiles";
import { BookPreviewPanel } from "./BookPreviewPanel";
import { BookReviewPanel } from "./BookReviewPanel";
import { BookTocEditor } from "./BookTocEditor";
import { JobPicker } from "./JobPicker";
import { BOOK_ACTIONS, attachJob, renameFromField, type BookActionContext, type BookOperations } from "./bookActions";
import {
  CATALOG_LANGUAGES,
  attachableJobs,
  bookProgressLine,
  bookStatusBadge,
  bookStatusLabel,
  isArchived,
  progressWidth,
  type CatalogForm,
} from "./bookModel";
import type { BookStudioSetters, BookStudioState } from "./studioState";

export interface BookStudioProps {
  book: BookSummary;
  libraryBooks: BookSummary[];
  libraryJobs: JobSummary[];
  busy: boolean;
  state: BookStudioState;
  set: BookStudioSetters;
  ops: BookOperations;
}

const CATALOG_FIELDS: readonly { key: Exclude<keyof CatalogForm, "language">; label: string }[] = [
  { key: "author", label: "作者" },
  { key: "publisher", label: "出版社" },
  { key: "publishedAt", label: "出版信息" },
];

/** The studio of one book: title, state, cover, catalogue data, the export steps, its files. */
export function BookStudio({ book, libraryBooks, libraryJobs, busy, state, set, ops }: BookStudioProps) {
  const archived = isArchived(book);
  const mode = book.mode;
  const offered = useMemo(() => attachableJobs({ mode }, libraryBooks, libraryJobs), [mode, libraryBooks, libraryJobs]);
  const ctx: BookActionContext = {
    book,
    busy,
    titleField: state.titleField,
    catalog: state.catalog,
    cover: state.cover,
    exportFormat: state.exportFormat,
    partial: state.partial,
    review: state.review,
    tocDraft: state.tocDraft,
  };

  const percent = progressWidth(book.progress);

  return (
    <section className="card book-detail" aria-label="书的工作台">
      <header className="book-detail-head">
        <input
          className="book-title-field books-text"
          aria-label="书名"
          value={state.titleField}
          onChange={(event) => set.titleField(event.target.value)}
          onBlur={() => void renameFromField(ctx, ops)}
          onKeyDown={(event) => {
            if (event.key === "Enter") event.currentTarget.blur();
          }}
        />
        {archived && <span className="badge">已归档</span>}
        <span className={bookStatusBadge(book.status)}>{bookStatusLabel(book.status)}</span>
      </header>
      <p className="muted book-detail-line">{bookProgressLine(book)}</p>
      <ProgressBar value={book.progress} width={`${percent}%`} label="全书进度" />

      <div className="book-studio">
        <div className="book-cover">
          {state.cover !== null ? (
            <img src={state.cover} alt={`${book.title}封面`} />
          ) : (
            <div className="book-cover-empty" aria-hidden="true">
              封面
            </div>
          )}
          <div className="book-cover-actions">
            <BookActionButton action={BOOK_ACTIONS.uploadCover} ctx={ctx} ops={ops} variant="btn-small" />
            <BookActionButton action={BOOK_ACTIONS.clearCover} ctx={ctx} ops={ops} variant="btn-small" />
          </div>
        </div>

        <form
          className="book-catalog"
          aria-label="著录"
          onSubmit={(event) => {
            event.preventDefault();
            if (BOOK_ACTIONS.saveCatalog.enabled(ctx)) void BOOK_ACTIONS.saveCatalog.perform(ctx, ops);
          }}
        >
          {CATALOG_FIELDS.map((field) => (
            <label key={field.key}>
              {field.label}
              <input
                className="books-input books-text"
                value={state.catalog[field.key]}
                onChange={(event) => {
                  const value = event.target.value;
                  set.catalog({ [field.key]: value });
                }}
              />
            </label>
          ))}
          <label>
            文种
            <select
              className="books-input"
              value={state.catalog.language}
              onChange={(event) => {
                const value = event.target.value;
                set.catalog({ language: value });
              }}
            >
              {CATALOG_LANGUAGES.map((language) => (
                <option key={language.value} value={language.value}>
                  {language.label}
                </option>
              ))}
            </select>
          </label>
          <div className="book-catalog-save">
            <BookActionButton action={BOOK_ACTIONS.saveCatalog} ctx={ctx} ops={ops} variant="btn-primary" type="submit" />
          </div>
        </form>
      </div>

      <BookExportBar ctx={ctx} ops={ops} set={set} />
      {state.preview !== null && <BookPreviewPanel book={book} preview={state.preview} onOpen={ops.open} />}
      {state.review !== null && <BookReviewPanel book={book} review={state.review} onOpen={ops.open} />}
      {state.tocDraft !== null && <BookTocEditor ctx={ctx} ops={ops} state={state} set={set} />}

      <BookFiles book={book} ops={ops} />

      {offered.length > 0 && (
        <div className="book-attach">
          <span className="muted" aria-hidden="true">
            加入文件
          </span>
          <JobPicker key={`${book.id}:${book.fileCount}`} jobs={offered} onPick={(jobId) => void attachJob(ctx, ops, jobId)} />
        </div>
      )}

      <div className="bench-actions book-end-actions">
        <BookActionButton action={BOOK_ACTIONS.archive} ctx={ctx} ops={ops} />
        <BookActionButton action={BOOK_ACTIONS.deleteBook} ctx={ctx} ops={ops} variant="btn-danger" />
      </div>
    </section>
  );
}
