import { ArrowDown, ArrowRight, ArrowUp, FileX, Files } from "lucide-react";
import { detachBookJob, reorderBook } from "../../api/commands";
import type { BookSummary } from "../../api/types";
import { fileRangeText, fileStateLabel, movedOrder } from "./bookModel";
import type { RunBookAction } from "./studioState";

export interface BookFilesProps {
  book: BookSummary;
  runBookAction: RunBookAction;
  onOpen: (jobId: string, mode: string, page?: number | null) => void;
}

/** The member files of a book in reading order, with their moves. */
export function BookFiles({ book, runBookAction, onOpen }: BookFilesProps) {
  const move = (index: number, step: -1 | 1) => {
    const order = movedOrder(book.files, index, step);
    if (order !== null) void runBookAction(() => reorderBook(book.id, order));
  };

  return (
    <section className="book-files-section" aria-labelledby="book-files-heading">
      <div className="book-section-head">
        <Files size={15} strokeWidth={1.9} aria-hidden="true" />
        <h2 id="book-files-heading">文件</h2>
      </div>
      {book.files.length === 0 ? (
        <div className="empty-state book-files-empty">
          <p>这本书还没有文件</p>
          <p className="muted">从下方选择已识别的任务挂上去。入口必须与书一致。</p>
        </div>
      ) : (
        <ol className="book-files">
          {book.files.map((file, index) => (
            <li key={file.jobId} className={file.status === "missing" ? "book-file is-missing" : "book-file"}>
              <span className="book-file-name books-text">
                {file.order}. {file.fileName}
              </span>
              <span className="muted book-file-state">
                {fileRangeText(file)}
                {fileStateLabel(file.status)}
              </span>
              <span className="book-file-actions">
                <button type="button" className="btn btn-small" disabled={index === 0} onClick={() => move(index, -1)}>
                  <ArrowUp size={12} strokeWidth={1.9} aria-hidden="true" />
                  上移
                </button>
                <button
                  type="button"
                  className="btn btn-small"
                  disabled={index === book.files.length - 1}
                  onClick={() => move(index, 1)}
                >
                  <ArrowDown size={12} strokeWidth={1.9} aria-hidden="true" />
                  下移
                </button>
                {file.status !== "missing" && (
                  <button type="button" className="btn btn-small" onClick={() => onOpen(file.jobId, book.mode)}>
                    去校对
                    <ArrowRight size={12} strokeWidth={1.9} aria-hidden="true" />
                  </button>
                )}
                <button
                  type="button"
                  className="btn btn-small btn-danger"
                  onClick={() => void runBookAction(() => detachBookJob(book.id, file.jobId), "已移出")}
                >
                  <FileX size={12} strokeWidth={1.9} aria-hidden="true" />
                  移出
                </button>
              </span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
