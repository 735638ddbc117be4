import { Files } from "lucide-react";
import type { BookSummary } from "../../api/types";
import { FILE_ACTIONS, type BookOperations } from "./bookActions";
import { fileRangeText, fileStateLabel } from "./bookModel";

export interface BookFilesProps {
  book: BookSummary;
  ops: BookOperations;
}

/** The member files of a book in reading order, with their moves. */
export function BookFiles({ book, ops }: BookFilesProps) {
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
                {FILE_ACTIONS.filter((action) => action.shown({ book, index })).map((action) => {
                  const ctx = { book, index };
                  const Icon = action.icon?.(ctx);
                  return (
                    <button
                      key={action.name}
                      type="button"
                      className={action.danger ? "btn btn-small btn-danger" : "btn btn-small"}
                      disabled={!action.enabled(ctx)}
                      onClick={() => void action.perform(ctx, ops)}
                    >
                      {Icon && <Icon size={12} strokeWidth={1.9} aria-hidden="true" />}
                      {action.label(ctx)}
                    </button>
                  );
                })}
              </span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
