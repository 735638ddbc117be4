import { useEffect, useState } from "react";
import { attachJobs, listBooks } from "../../api/commands";
import type { BookSummary, OcrMode } from "../../api/types";
import { errorText } from "../../bridge/errors";
import { offeredBooks } from "./entryModel";
import "./BookSlot.css";

/** A list of the books the shown job may join; nothing when no book is offered. */
export function BookSlot({ jobId, mode, onToast }: { jobId: string; mode: OcrMode; onToast: (text: string) => void }) {
  const [books, setBooks] = useState<BookSummary[]>([]);
  const [loads, setLoads] = useState(0);

  useEffect(() => {
    let cancelled = false;
    listBooks().then(
      (answer) => {
        if (!cancelled) setBooks(answer);
      },
      () => {
        if (!cancelled) setBooks([]);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [jobId, loads]);

  const offered = offeredBooks(books, jobId, mode);
  if (offered.length === 0) return null;

  const attach = async (bookId: string) => {
    if (!bookId) return;
    try {
      await attachJobs(bookId, [jobId]);
      onToast("已加入书库");
    } catch (error) {
      onToast(errorText(error));
    }
    setLoads((n) => n + 1);
  };

  return (
    <label className="bench-book">
      <span className="sr-only">加入书库</span>
      {/* Controlled at the empty choice, so the list returns to it after every choice. */}
      <select className="btn" value="" onChange={(event) => void attach(event.target.value)}>
        <option value="">加入书库…</option>
        {offered.map((book) => (
          <option key={book.id} value={book.id}>
            {book.title}
          </option>
        ))}
      </select>
    </label>
  );
}
