import { useCallback, useEffect, useMemo, useRef, useState, type SetStateAction } from "react";
import { Archive, BookPlus, Library, RefreshCw, Search } from "lucide-react";
import { bookCover, createBook, listBooks, listJobs, reviewBook } from "../../api/commands";
import type { BookSummary, JobSummary, OcrMode, TocNode } from "../../api/types";
import { errorText } from "../../bridge/errors";
import { useMountedRef } from "../../hooks/useMountedRef";
import { BookStudio } from "./BookStudio";
import type { BookOperations } from "./bookActions";
import {
  BOOK_MODES,
  EMPTY_CATALOG,
  LIBRARY_POLL_MS,
  anyActiveBook,
  bookListLine,
  catalogForm,
  copyToc,
  readReview,
  shelfCount,
  visibleBooks as pickVisibleBooks,
  type BookPreview,
  type BookReview,
  type CatalogForm,
} from "./bookModel";
import type { BookStudioState } from "./studioState";
import "./books.css";

export interface BookLibraryProps {
  onToast: (text: string) => void;
  /** Opens a job in the entry of its mode, at a page when one is given. */
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

/** The book library: the books on the shelf or in the archive, the create form, and the studio of the chosen book. */
export function BookLibrary({ onToast, onOpen }: BookLibraryProps) {
  const [libraryBooks, setLibraryBooks] = useState<BookSummary[]>([]);
  const [libraryJobs, setLibraryJobs] = useState<JobSummary[]>([]);
  const [query, setQuery] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [newTitle, setNewTitle] = useState("");
  const [newMode, setNewMode] = useState<OcrMode>("tibetan");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // What the studio shows of the chosen book; reloaded whenever the book or its record changes.
  const [titleField, setTitleField] = useState("");
  const [catalog, setCatalog] = useState<CatalogForm>(EMPTY_CATALOG);
  const [cover, setCover] = useState<string | null>(null);
  const [preview, setPreview] = useState<BookPreview | null>(null);
  const [review, setReview] = useState<BookReview | null>(null);
  const [tocDraft, setTocDraftState] = useState<TocNode[] | null>(null);
  // Counts replacements of the whole draft, so that the rows' page fields start again from the entries.
  const [draftVersion, setDraftVersion] = useState(0);

  // Kept across books while the view lives.
  const [exportFormat, setExportFormat] = useState("epub");
  const [partial, setPartial] = useState(false);
  const [newEntryTitle, setNewEntryTitle] = useState("");
  const [newEntryPage, setNewEntryPage] = useState("1");
  const [newEntryLevel, setNewEntryLevel] = useState(1);

  const live = useMountedRef();

  // Counts the saved changes of books made here. The record's updatedAt has whole seconds only, so two
  // changes within one second leave it the same; the studio reloads on this count as well.
  const [changeCount, setChangeCount] = useState(0);

  /** Reads both lists again; `afterChange` marks the answer as the first one after a saved change. */
  const refreshLibrary = useCallback(async (afterChange = false) => {
    try {
      const [books, jobs] = await Promise.all([listBooks(), listJobs()]);
      if (!live.current) return;
      // One synchronous block, so that the studio reloads once, from the new list.
      setLibraryBooks(Array.isArray(books) ? books : []);
      setLibraryJobs(Array.isArray(jobs) ? jobs : []);
      setLoadError(null);
      if (afterChange) setChangeCount((count) => count + 1);
    } catch (error) {
      if (live.current) setLoadError(errorText(error));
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

  const replaceDraft = useCallback((next: TocNode[] | null) => {
    setTocDraftState(next);
    setDraftVersion((version) => version + 1);
  }, []);
  // Whether the user changed the draft since it was last loaded from a review.
  const draftEdited = useRef(false);
  const editDraft = useCallback((change: SetStateAction<TocNode[] | null>) => {
    draftEdited.current = true;
    setTocDraftState(change);
  }, []);
  const replaceDraftByUser = useCallback(
    (next: TocNode[] | null) => {
      draftEdited.current = true;
      replaceDraft(next);
    },
    [replaceDraft],
  );

  // Review answers are taken only from the latest request.
  const reviewRequest = useRef(0);
  /** Loads the review of the book; `keepEditedDraft` leaves a draft the user changed as it is. */
  const loadReview = useCallback(
    (id: string, keepEditedDraft: boolean) => {
      const request = ++reviewRequest.current;
      const current = () => live.current && reviewRequest.current === request;
      reviewBook(id).then(
        (answer) => {
          if (!current()) return;
          const next = readReview(answer);
          setReview(next);
          if (keepEditedDraft && draftEdited.current) return;
          draftEdited.current = false;
          replaceDraft(copyToc(next.toc));
        },
        () => {
          if (!current()) return;
          setReview(null);
          draftEdited.current = false;
          replaceDraft(null);
        },
      );
    },
    [replaceDraft],
  );

  // The book change: a new selection, a saved change of the shown book, or a newer record of it.
  // Polling alone leaves the forms alone, since it does not change the record's time.
  const bookId = selectedBook?.id ?? null;
  const bookUpdatedAt = selectedBook?.updatedAt ?? null;
  const shownBookId = useRef<string | null>(null);
  const shownBookKey = useRef<string | null>(null);
  // The recognition state the review was last loaded for.
  const reviewedProgress = useRef<string | null>(null);
  const progressKey = selectedBook ? `${selectedBook.id}\n${selectedBook.status}\n${selectedBook.donePages}` : null;
  /** Where a preview asked for now goes: shown only while the book is still the one it was asked for. */
  const previewFor = useCallback(() => {
    const key = shownBookKey.current;
    return (next: BookPreview) => {
      if (live.current && key !== null && shownBookKey.current === key) setPreview(next);
    };
  }, []);
  useEffect(() => {
    const book = selectedBook;
    shownBookKey.current = book ? `${book.id}\n${book.updatedAt}\n${changeCount}` : null;
    reviewedProgress.current = progressKey;
    if (!book) {
      shownBookId.current = null;
      reviewRequest.current++;
      setTitleField("");
      setCatalog(EMPTY_CATALOG);
      setCover(null);
      setPreview(null);
      setReview(null);
      draftEdited.current = false;
      replaceDraft(null);
      return;
    }
    // Another book never shows the cover or the review of the one before while its own are on their way.
    if (shownBookId.current !== book.id) {
      setCover(null);
      setReview(null);
      draftEdited.current = false;
      replaceDraft(null);
    }
    shownBookId.current = book.id;
    setTitleField(book.title);
    setCatalog(catalogForm(book));
    setPreview(null);
    let current = true;
    bookCover(book.id).then(
      (url) => {
        if (current) setCover(typeof url === "string" && url !== "" ? url : null);
      },
      () => {
        if (current) setCover(null);
      },
    );
    loadReview(book.id, false);
    return () => {
      current = false;
    };
    // The step runs on the book's id and record time only, not on every refresh of the list.
  }, [bookId, bookUpdatedAt, changeCount]);

  // Recognition goes on without changing the book's record, but it changes what the review finds (blank
  // pages, headings): the review is read again as pages finish, leaving a draft the user edited alone.
  useEffect(() => {
    if (progressKey === null || reviewedProgress.current === progressKey || bookId === null) return;
    reviewedProgress.current = progressKey;
    loadReview(bookId, true);
  }, [progressKey, bookId, loadReview]);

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
    titleField,
    catalog,
    cover,
    preview,
    review,
    tocDraft,
    draftVersion,
    exportFormat,
    partial,
    newEntryTitle,
    newEntryPage,
    newEntryLevel,
  };

  const emptyText = showArchived ? "没有归档的书" : "还没有书";

  return (
    <div className="history-page books-page">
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
        <section className="empty-state placeholder-card books-empty">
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
              set={{
                titleField: setTitleField,
                catalog: setCatalog,
                preview: previewFor,
                tocDraft: editDraft,
                replaceDraft: replaceDraftByUser,
                exportFormat: setExportFormat,
                partial: setPartial,
                newEntryTitle: setNewEntryTitle,
                newEntryPage: setNewEntryPage,
                newEntryLevel: setNewEntryLevel,
              }}
              ops={ops}
            />
          )}
        </div>
      )}
    </div>
  );
}
