import { Archive, ArchiveRestore, ImagePlus, Save, Trash2, X } from "lucide-react";
import {
  archiveBook,
  attachJobs,
  clearBookCover,
  deleteBook,
  renameBook,
  setBookCover,
  updateBookCatalog,
} from "../../api/commands";
import type { BookSummary, JobSummary } from "../../api/types";
import { confirmDialog, openDialog } from "../../bridge/bridge";
import { errorText } from "../../bridge/errors";
import { BookExportBar } from "./BookExportBar";
import { BookFiles } from "./BookFiles";
import { BookPreviewPanel } from "./BookPreviewPanel";
import { BookReviewPanel } from "./BookReviewPanel";
import { BookTocEditor } from "./BookTocEditor";
import {
  CATALOG_LANGUAGES,
  COVER_DIALOG,
  attachableJobs,
  bookProgressLine,
  bookStatusBadge,
  bookStatusLabel,
  catalogArgs,
  deleteQuestion,
  isArchived,
  progressWidth,
  renameTitle,
  singlePath,
  type CatalogForm,
} from "./bookModel";
import type { BookStudioSetters, BookStudioState, RunBookAction } from "./studioState";

export interface BookStudioProps {
  book: BookSummary;
  libraryBooks: BookSummary[];
  libraryJobs: JobSummary[];
  busy: boolean;
  state: BookStudioState;
  set: BookStudioSetters;
  runBookAction: RunBookAction;
  /** The book was deleted. */
  onClosed: () => void;
  onToast: (text: string) => void;
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

const CATALOG_FIELDS: readonly { key: Exclude<keyof CatalogForm, "language">; label: string }[] = [
  { key: "author", label: "作者" },
  { key: "publisher", label: "出版社" },
  { key: "publishedAt", label: "出版信息" },
];

/** The studio of one book: title, state, cover, catalogue data, the export steps, its files. */
export function BookStudio({ book, libraryBooks, libraryJobs, busy, state, set, runBookAction, onClosed, onToast, onOpen }: BookStudioProps) {
  const archived = isArchived(book);
  const offered = attachableJobs(book, libraryBooks, libraryJobs);

  const rename = () => {
    const title = renameTitle(state.titleField, book.title);
    if (title === null) return;
    void runBookAction(() => renameBook(book.id, title), "已改名");
  };

  const chooseCover = async () => {
    let answer: string | string[] | null;
    try {
      answer = await openDialog(COVER_DIALOG);
    } catch (error) {
      onToast(errorText(error));
      return;
    }
    const path = singlePath(answer);
    if (path === null) return;
    await runBookAction(() => setBookCover(book.id, path), "封面已更新");
  };

  const remove = async () => {
    let confirmed: boolean;
    try {
      confirmed = await confirmDialog(deleteQuestion(book.title));
    } catch (error) {
      onToast(errorText(error));
      return;
    }
    if (!confirmed) return;
    await runBookAction(async () => {
      await deleteBook(book.id);
      onClosed();
    }, "已删除书");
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
          onBlur={rename}
          onKeyDown={(event) => {
            if (event.key === "Enter") event.currentTarget.blur();
          }}
        />
        {archived && <span className="badge book-archived-badge">已归档</span>}
        <span className={bookStatusBadge(book.status)}>{bookStatusLabel(book.status)}</span>
      </header>
      <p className="muted book-detail-line">{bookProgressLine(book)}</p>
      <div
        className="progress"
        role="progressbar"
        aria-label="全书进度"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={book.progress}
      >
        <div style={{ width: `${percent}%` }} />
      </div>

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
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => void chooseCover()}>
              <ImagePlus size={13} strokeWidth={1.9} aria-hidden="true" />
              上传封面
            </button>
            <button
              type="button"
              className="btn btn-small"
              disabled={busy || state.cover === null}
              onClick={() => void runBookAction(() => clearBookCover(book.id), "已移除封面")}
            >
              <X size={13} strokeWidth={1.9} aria-hidden="true" />
              移除
            </button>
          </div>
        </div>

        <form
          className="book-catalog"
          aria-label="著录"
          onSubmit={(event) => {
            event.preventDefault();
            void runBookAction(() => updateBookCatalog(book.id, catalogArgs(state.catalog)), "著录已保存");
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
                  set.catalog((form) => ({ ...form, [field.key]: value }));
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
                set.catalog((form) => ({ ...form, language: value }));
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
            <button type="submit" className="btn btn-primary" disabled={busy}>
              <Save size={13} strokeWidth={1.9} aria-hidden="true" />
              保存著录
            </button>
          </div>
        </form>
      </div>

      <BookExportBar book={book} busy={busy} state={state} set={set} runBookAction={runBookAction} onToast={onToast} />
      {state.preview !== null && <BookPreviewPanel book={book} preview={state.preview} onOpen={onOpen} />}
      {state.review !== null && <BookReviewPanel book={book} review={state.review} onOpen={onOpen} />}
      {state.tocDraft !== null && (
        <BookTocEditor book={book} busy={busy} review={state.review} state={state} set={set} runBookAction={runBookAction} />
      )}

      <BookFiles book={book} runBookAction={runBookAction} onOpen={onOpen} />

      {offered.length > 0 && (
        <label className="book-attach">
          <span className="muted">加入文件</span>
          <select
            key={`${book.id}:${book.fileCount}`}
            className="books-input"
            aria-label="加入文件"
            defaultValue=""
            onChange={(event) => {
              const jobId = event.target.value;
              if (jobId === "") return;
              void runBookAction(() => attachJobs(book.id, [jobId]), "已加入");
            }}
          >
            <option value="">选择已有任务…</option>
            {offered.map((job) => (
              <option key={job.id} value={job.id}>
                {job.name}
              </option>
            ))}
          </select>
        </label>
      )}

      <div className="bench-actions book-end-actions">
        <button
          type="button"
          className="btn"
          onClick={() => void runBookAction(() => archiveBook(book.id, !archived), archived ? "已恢复" : "已归档")}
        >
          {archived ? (
            <ArchiveRestore size={13} strokeWidth={1.9} aria-hidden="true" />
          ) : (
            <Archive size={13} strokeWidth={1.9} aria-hidden="true" />
          )}
          {archived ? "取消归档" : "归档"}
        </button>
        <button type="button" className="btn btn-danger" onClick={() => void remove()}>
          <Trash2 size={13} strokeWidth={1.9} aria-hidden="true" />
          删除书
        </button>
      </div>
    </section>
  );
}
