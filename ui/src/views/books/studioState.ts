import type { Dispatch, SetStateAction } from "react";
import type { BookSummary, JobSummary, TocNode } from "../../api/types";
import { EMPTY_CATALOG, catalogForm, copyToc, withEntry, type BookPreview, type BookReview, type CatalogForm } from "./bookModel";

/**
 * What the studio draws of the chosen book, held by the library so that it outlives a re-render of the
 * studio: what comes from the book, and the export and new-entry fields, kept across books.
 */
export interface BookStudioState
  extends Pick<ShownBook, "titleField" | "catalog" | "cover" | "preview" | "review" | "tocDraft" | "draftVersion"> {
  exportFormat: string;
  partial: boolean;
  newEntryTitle: string;
  newEntryPage: string;
  newEntryLevel: number;
}

type Setter<T> = Dispatch<SetStateAction<T>>;

export interface BookStudioSetters {
  titleField: (title: string) => void;
  /** Some fields of the catalogue form, typed. */
  catalog: (change: Partial<CatalogForm>) => void;
  /** Called when a preview is asked for; the answer given to its result is dropped when the book changed since. */
  preview: () => (preview: BookPreview) => void;
  /** An edit of one entry inside the draft: the rows keep their fields. */
  tocEntry: (index: number, change: Partial<TocNode>) => void;
  /** A new draft as a whole (rows added, removed or replaced): the rows start again from their entries. */
  replaceDraft: (next: TocNode[] | null) => void;
  exportFormat: Setter<string>;
  partial: Setter<boolean>;
  newEntryTitle: Setter<string>;
  newEntryPage: Setter<string>;
  newEntryLevel: Setter<number>;
}

/** Runs one action on the book; `reads` for one that changes nothing stored (preview, export). See BookLibrary. */
export type RunBookAction = (action: () => Promise<unknown>, success?: string, reads?: boolean) => Promise<void>;

/**
 * What the studio shows of the chosen book that comes from the book rather than from the user's
 * settings of the view: forms, cover, preview, review and the table-of-contents draft.
 */
export interface ShownBook {
  /**
   * The record the forms were filled from: the book's id, its record time and the count of changes
   * saved here (the record time has whole seconds only); null while no book is chosen.
   */
  recordKey: string | null;
  bookId: string | null;
  /** The title field, refilled from the book whenever the book or its record changes. */
  titleField: string;
  catalog: CatalogForm;
  /** The cover as an image data URL. */
  cover: string | null;
  preview: BookPreview | null;
  review: BookReview | null;
  /** The table of contents being edited; none while no review is at hand. */
  tocDraft: TocNode[] | null;
  /** Counts replacements of the whole draft, so that the rows' page fields start again from the entries. */
  draftVersion: number;
  /** The user changed the draft since a review filled it. */
  draftEdited: boolean;
  /** The record whose review last filled the draft. */
  draftFrom: string | null;
}

export const NO_BOOK_SHOWN: ShownBook = {
  recordKey: null,
  bookId: null,
  titleField: "",
  catalog: EMPTY_CATALOG,
  cover: null,
  preview: null,
  review: null,
  tocDraft: null,
  draftVersion: 0,
  draftEdited: false,
  draftFrom: null,
};

/** The key of a book's record as the studio shows it; see `ShownBook.recordKey`. */
export function bookRecordKey(book: Pick<BookSummary, "id" | "updatedAt"> | null, savedChanges: number): string | null {
  return book ? `${book.id}\n${book.updatedAt}\n${savedChanges}` : null;
}

export type ShownBookAction =
  /** Another book chosen, or a new record of the shown one (`key` from `bookRecordKey`). */
  | { type: "bookShown"; book: BookSummary | null; key: string | null }
  | { type: "coverAnswered"; cover: string | null }
  /** A review read for the record `key`; null when it could not be read. */
  | { type: "reviewAnswered"; key: string | null; review: BookReview | null }
  /** A preview asked for while the record `key` was shown. */
  | { type: "previewAnswered"; key: string | null; preview: BookPreview }
  | { type: "titleTyped"; title: string }
  | { type: "catalogEdited"; change: Partial<CatalogForm> }
  | { type: "entryEdited"; index: number; change: Partial<TocNode> }
  | { type: "draftReplaced"; toc: TocNode[] | null };

function withDraft(shown: ShownBook, toc: TocNode[] | null, edited: boolean, from: string | null): ShownBook {
  return { ...shown, tocDraft: toc, draftVersion: shown.draftVersion + 1, draftEdited: edited, draftFrom: from };
}

export function shownBookReducer(shown: ShownBook, action: ShownBookAction): ShownBook {
  switch (action.type) {
    case "bookShown": {
      const { book, key } = action;
      if (!book) return withDraft({ ...NO_BOOK_SHOWN, draftVersion: shown.draftVersion }, null, false, null);
      // Another book never shows the cover or the review of the one before while its own are on their way.
      const base = shown.bookId === book.id ? shown : withDraft({ ...shown, cover: null, review: null }, null, false, null);
      return { ...base, recordKey: key, bookId: book.id, titleField: book.title, catalog: catalogForm(book), preview: null };
    }
    case "coverAnswered":
      return { ...shown, cover: action.cover };
    case "reviewAnswered": {
      const { key, review } = action;
      if (!review) return withDraft({ ...shown, review: null }, null, false, null);
      // Pages that finish change what the review finds; a draft the user edited since this record's
      // review filled it stays as it is.
      if (shown.draftEdited && shown.draftFrom === key) return { ...shown, review };
      return withDraft({ ...shown, review }, copyToc(review.toc), false, key);
    }
    case "previewAnswered":
      return action.key !== null && action.key === shown.recordKey ? { ...shown, preview: action.preview } : shown;
    case "titleTyped":
      return { ...shown, titleField: action.title };
    case "catalogEdited":
      return { ...shown, catalog: { ...shown.catalog, ...action.change } };
    case "entryEdited":
      return shown.tocDraft
        ? { ...shown, tocDraft: withEntry(shown.tocDraft, action.index, action.change), draftEdited: true }
        : shown;
    case "draftReplaced":
      return withDraft(shown, action.toc, true, shown.draftFrom);
  }
}

/** The books and jobs the library lists, as last read. */
export interface LibraryLists {
  books: BookSummary[];
  jobs: JobSummary[];
  loadError: string | null;
  /** Counts the reads that followed a change saved here; see `ShownBook.recordKey`. */
  savedChanges: number;
}

export const EMPTY_LIBRARY: LibraryLists = { books: [], jobs: [], loadError: null, savedChanges: 0 };

export type LibraryListsAction =
  /** Both lists read; `afterChange` for the first read after a change saved here. */
  | { type: "listsRead"; books: unknown; jobs: unknown; afterChange: boolean }
  | { type: "readFailed"; error: string };

export function libraryListsReducer(lists: LibraryLists, action: LibraryListsAction): LibraryLists {
  switch (action.type) {
    case "listsRead":
      return {
        books: Array.isArray(action.books) ? action.books : [],
        jobs: Array.isArray(action.jobs) ? action.jobs : [],
        loadError: null,
        savedChanges: lists.savedChanges + (action.afterChange ? 1 : 0),
      };
    case "readFailed":
      return { ...lists, loadError: action.error };
  }
}
