import { useCallback, useEffect, useMemo, useReducer, useState } from "react";
import { Archive, BookPlus, Library, RefreshCw, Search } from "lucide-react";
import { createBook, listBooks, listJobs } from "../../api/commands";
import type { OcrMode } from "../../api/types";
import { errorText } from "../../bridge/errors";
import { useMountedRef } from "../../hooks/useMountedRef";
import { BookStudio } from "./BookStudio";
import type { BookOperations } from "./bookActions";
import { BOOK_MODES, LIBRARY_POLL_MS, anyActiveBook, bookListLine, shelfCount, visibleBooks as pickVisibleBooks } from "./bookModel";
import { EMPTY_LIBRARY, libraryListsReducer, type BookStudioSetters, type BookStudioState } from "./studioState";
import { useShownBook } from "./useShownBook";
import "./books.css";

export interface BookLibraryProps {
  onToast: (text: string) => void;
  /** Opens a job in the entry of its mode, at a page when one is given. */
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

/** The book library: the books on the shelf or in the archive, the create form, and the studio of the chosen book. */
export function BookLibrary({ onToast, onOpen }: BookLibraryProps) {
  const [lists, dispatchLists] = useReducer(libraryListsReducer, EMPTY_LIBRARY);
  const { books: libraryBooks, jobs: libraryJobs, loadError } = lists;
  const [query, setQuery] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [newTitle, setNewTitle] = useState("");
  const [newMode, setNewMode] = useState<OcrMode>("tibetan");
  const [busy, setBusy] = useState(false);

  // Kept across books while the view lives.
  const [exportFormat, setExportFormat] = useState("epub");
  const [partial, setPartial] = useState(false);
  const [newEntryTitle, setNewEntryTitle] = useState("");
  const [newEntryPage, setNewEntryPage] = useState("1");
  const [newEntryLevel, setNewEntryLevel] = useState(1);

  const live = useMountedRef();

  /** Reads both lists again; `afterChange` marks the answer as the first one after a saved change. */
  const refreshLibrary = useCallback(async (afterChange = false) => {
    try {
      const [books, jobs] = await Promise.all([listBooks(), listJobs()]);
      if (live.current) dispatchLists({ type: "listsRead", books, jobs, afterChange });
    } catch (error) {
      if (live.current) dispatchLists({ type: "readFailed", error: errorText(error) });
    }
  }, []);

  useEffect(() => {
    void refreshLibrary(false);
  }, [refreshLibrary]);

  const active = anyActiveBook(libraryBooks);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void refreshLibrary(false), LIBRARY_POLL_MS);
    return () => clearInterval(timer);
  }, [active, refreshLibrary]);

  /**
   * Runs one action of the studio: busy meanwhile, a toast for the outcome, the lists read again after a
   * success. An action that only reads the book (`reads`) leaves the studio's forms as they are.
   */
  const runBookAction = useCallback(
    async (action: () => Promise<unknown>, success?: string, reads = false) => {
      setBusy(true);
      try {
        await action();
        if (success && live.current) onToast(success);
        await refreshLibrary(!reads);
      } catch (error) {
        if (live.current) onToast(errorText(error));
      }
      if (live.current) setBusy(false);
    },
    [onToast, refreshLibrary],
  );

  const selectedBook = selectedId === null ? null : (libraryBooks.find((book) => book.id === selectedId) ?? null);
  const shownBooks = pickVisibleBooks(libraryBooks, query, showArchived);
  const { shown, dispatch: dispatchShown, previewFor } = useShownBook(selectedBook, lists.savedChanges);
  const setters: BookStudioSetters = {
    titleField: (title) => dispatchShown({ type: "titleTyped", title }),
    catalog: (change) => dispatchShown({ type: "catalogEdited", change }),
    preview: previewFor,
    tocEntry: (index, change) => dispatchShown({ type: "entryEdited", index, change }),
    replaceDraft: (toc) => dispatchShown({ type: "draftReplaced", toc }),
    exportFormat: setExportFormat,
    partial: setPartial,
    newEntryTitle: setNewEntryTitle,
    newEntryPage: setNewEntryPage,
    newEntryLevel: setNewEntryLevel,
  };

  const ops: BookOperations = useMemo(
    () => ({ run: runBookAction, toast: onToast, open: onOpen, previewFor, closed: () => setSelectedId(null) }),
    [runBookAction, onToast, onOpen, previewFor],
  );

  const create = () => {
    const title = newTitle.trim();
    if (title === "") return;
    void runBookAction(async () => {
      const book = await createBook(title, newMode);
      if (!live.current) return;
      setNewTitle("");
      setSelectedId(book.id);
    }, "已创建");
  };

  const studio: BookStudioState = {
    ...shown,
    exportFormat,
    partial,
    newEntryTitle,
    newEntryPage,
    newEntryLevel,
  };

  const emptyText = showArchived ? "没有归档的书" : "还没有书";

  return (
    <div className="view-page books-page">
      <header className="page-head books-head">
        <div className="books-title">
          <h1>书库</h1>
          <span className="muted">{shelfCount(libraryBooks)} 本</span>
        </div>
        <label className="history-search books-search">
          <span className="sr-only">搜索书名</span>
          <Search size={14} strokeWidth={1.9} aria-hidden="true" />
          <input id="book-search" type="search" placeholder="搜索书名" value={query} onChange={(event) => setQuery(event.target.value)} />
        </label>
        <button type="button" className="tab books-side" aria-pressed={showArchived} onClick={() => setShowArchived((side) => !side)}>
          <Archive size={13} strokeWidth={1.9} aria-hidden="true" />
          {showArchived ? "查看在架" : "查看归档"}
        </button>
      </header>

      <form
        className="card book-create"
        aria-label="新建书"
        onSubmit={(event) => {
          event.preventDefault();
          create();
        }}
      >
        <BookPlus size={16} strokeWidth={1.8} aria-hidden="true" className="book-create-icon" />
        <input
          className="books-input books-text book-create-title"
          aria-label="新书名"
          placeholder="新书名"
          value={newTitle}
          onChange={(event) => setNewTitle(event.target.value)}
        />
        <select className="books-input" aria-label="识别入口" value={newMode} onChange={(event) => setNewMode(event.target.value as OcrMode)}>
          {BOOK_MODES.map((mode) => (
            <option key={mode.value} value={mode.value}>
              {mode.label}
            </option>
          ))}
        </select>
        <button type="submit" className="btn btn-primary" disabled={busy || newTitle.trim() === ""}>
          新建
        </button>
      </form>

      {loadError !== null && (
        <section className="empty-state card books-error">
          <p className="fail-text">无法读取书库：{loadError}</p>
          <button type="button" className="btn btn-primary" onClick={() => void refreshLibrary(false)}>
            <RefreshCw size={13} strokeWidth={1.9} aria-hidden="true" />
            重试
          </button>
        </section>
      )}

      {loadError === null && shownBooks.length === 0 && selectedBook === null && (
        <section className="empty-state placeholder-card">
          <Library size={28} strokeWidth={1.6} aria-hidden="true" />
          <p className="placeholder-lead">{emptyText}</p>
          <p className="muted">建一本书，把同一部经或同一册的识别任务按顺序挂上去，再著录、预览、导出 EPUB。</p>
        </section>
      )}

      {(shownBooks.length > 0 || selectedBook !== null) && (
        <div className="books-layout">
          <nav aria-label="书目">
            {shownBooks.length === 0 ? (
              <div className="empty-state books-list-empty">
                <p>{emptyText}</p>
              </div>
            ) : (
              <ul className="book-list">
                {shownBooks.map((book) => (
                  <li key={book.id}>
                    <button
                      type="button"
                      className={book.id === selectedId ? "book-item is-current" : "book-item"}
                      aria-current={book.id === selectedId ? "true" : undefined}
                      onClick={() => setSelectedId(book.id)}
                    >
                      <strong className="book-item-title books-text">{book.title}</strong>
                      <span className="muted book-item-line">{bookListLine(book)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </nav>
          {selectedBook !== null && (
            <BookStudio
              book={selectedBook}
              libraryBooks={libraryBooks}
              libraryJobs={libraryJobs}
              busy={busy}
              state={studio}
              set={setters}
              ops={ops}
            />
          )}
        </div>
      )}
    </div>
  );
}
