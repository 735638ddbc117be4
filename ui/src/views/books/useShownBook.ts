import { useCallback, useEffect, useReducer } from "react";
import { bookCover, reviewBook } from "../../api/commands";
import type { BookSummary } from "../../api/types";
import { readReview, type BookPreview } from "./bookModel";
import { NO_BOOK_SHOWN, bookRecordKey, shownBookReducer } from "./studioState";

/**
 * What the studio shows of the chosen book: the forms are filled again, and the cover and the review
 * read again, for each new record of it (`savedChanges` counts the changes saved here, which the
 * record's time may not tell apart); the review is read again as its pages finish as well. Answers
 * of a request that a newer one replaced, or that come after the view went away, are dropped.
 */
export function useShownBook(book: BookSummary | null, savedChanges: number) {
  const [shown, dispatch] = useReducer(shownBookReducer, NO_BOOK_SHOWN);
  const recordKey = bookRecordKey(book, savedChanges);
  // Recognition goes on without changing the book's record, but it changes what the review finds.
  const progressKey = book ? `${book.status}\n${book.donePages}` : null;

  // Only the record matters here, not every new copy of it that a refresh of the list brings.
  useEffect(() => {
    dispatch({ type: "bookShown", book, key: recordKey });
    if (!book) return;
    let current = true;
    bookCover(book.id).then(
      (url) => current && dispatch({ type: "coverAnswered", cover: typeof url === "string" && url !== "" ? url : null }),
      () => current && dispatch({ type: "coverAnswered", cover: null }),
    );
    return () => {
      current = false;
    };
  }, [recordKey]);

  const bookId = book?.id ?? null;
  useEffect(() => {
    if (bookId === null) return;
    let current = true;
    reviewBook(bookId).then(
      (answer) => current && dispatch({ type: "reviewAnswered", key: recordKey, review: readReview(answer) }),
      () => current && dispatch({ type: "reviewAnswered", key: recordKey, review: null }),
    );
    return () => {
      current = false;
    };
  }, [bookId, recordKey, progressKey]);

  /** Where a preview asked for now goes: shown only while the record it was asked for is still shown. */
  const previewFor = useCallback(
    () => (preview: BookPreview) => dispatch({ type: "previewAnswered", key: recordKey, preview }),
    [recordKey],
  );
  return { shown, dispatch, previewFor };
}
