import { useState } from "react";
import { ListTree, Plus, Trash2, Wand2 } from "lucide-react";
import type { TocNode } from "../../api/types";
import { BookActionButton } from "./BookActionButton";
import { BOOK_ACTIONS, type BookActionContext, type BookOperations } from "./bookActions";
import {
  TOC_LEVELS,
  copyToc,
  levelChoices,
  newTocEntry,
  pageFieldNumber,
  tocIndent,
  withoutEntry,
} from "./bookModel";
import type { BookStudioSetters, BookStudioState } from "./studioState";

export interface BookTocEditorProps {
  ctx: BookActionContext;
  ops: BookOperations;
  state: Pick<BookStudioState, "draftVersion" | "newEntryTitle" | "newEntryPage" | "newEntryLevel">;
  set: Pick<BookStudioSetters, "tocEntry" | "replaceDraft" | "newEntryTitle" | "newEntryPage" | "newEntryLevel">;
}

/** The table of contents that ebooks carry: edited here as a draft, saved as a whole. */
export function BookTocEditor({ ctx, ops, state, set }: BookTocEditorProps) {
  const draft = ctx.tocDraft ?? [];
  const edit = (index: number, change: Partial<TocNode>) => set.tocEntry(index, change);
  const candidates = ctx.review?.candidates ?? [];

  const add = () => {
    const entry = newTocEntry(state.newEntryTitle, state.newEntryPage, state.newEntryLevel);
    if (entry === null) return;
    set.replaceDraft([...draft, entry]);
    set.newEntryTitle("");
  };

  return (
    <section className="book-toc" aria-labelledby="book-toc-heading">
      <header className="page-head book-section-head book-toc-head">
        <ListTree size={15} strokeWidth={1.9} aria-hidden="true" />
        <h2 id="book-toc-heading">目录</h2>
        <BookActionButton action={BOOK_ACTIONS.saveToc} ctx={ctx} ops={ops} variant="btn-primary btn-small" />
        <BookActionButton action={BOOK_ACTIONS.restoreToc} ctx={ctx} ops={ops} variant="btn-small" />
      </header>
      <p className="muted">电子书目录从这里出。可改标题、页码和层级。</p>

      {draft.length > 0 && (
        <ol className="book-toc-list">
          {draft.map((entry, index) => (
            <TocRow
              key={`${state.draftVersion}:${index}`}
              entry={entry}
              position={index + 1}
              onTitle={(title) => edit(index, { title })}
              onPage={(pageNumber) => edit(index, { pageNumber })}
              onLevel={(level) => edit(index, { level })}
              onRemove={() => set.replaceDraft(withoutEntry(draft, index))}
            />
          ))}
        </ol>
      )}

      <form
        className="book-toc-add"
        aria-label="添加目录条目"
        onSubmit={(event) => {
          event.preventDefault();
          add();
        }}
      >
        <input
          className="books-input books-text book-toc-title"
          aria-label="新条目标题"
          placeholder="新条目标题"
          value={state.newEntryTitle}
          onChange={(event) => set.newEntryTitle(event.target.value)}
        />
        <input
          className="books-input book-toc-page"
          type="number"
          min={1}
          aria-label="新条目页码"
          value={state.newEntryPage}
          onChange={(event) => set.newEntryPage(event.target.value)}
        />
        <select
          className="books-input"
          aria-label="新条目层级"
          value={state.newEntryLevel}
          onChange={(event) => set.newEntryLevel(Number(event.target.value))}
        >
          {TOC_LEVELS.map((level) => (
            <option key={level} value={level}>
              {level} 级
            </option>
          ))}
        </select>
        <button type="submit" className="btn btn-small" disabled={state.newEntryTitle.trim() === ""}>
          <Plus size={13} strokeWidth={1.9} aria-hidden="true" />
          添加
        </button>
      </form>

      {candidates.length > 0 && (
        <div>
          <button type="button" className="btn btn-small" onClick={() => set.replaceDraft(copyToc(candidates))}>
            <Wand2 size={13} strokeWidth={1.9} aria-hidden="true" />
            填入标题候选
          </button>
        </div>
      )}
    </section>
  );
}

interface TocRowProps {
  entry: TocNode;
  position: number;
  onTitle: (title: string) => void;
  onPage: (pageNumber: number) => void;
  onLevel: (level: number) => void;
  onRemove: () => void;
}

/** One entry of the draft. Its page field keeps what was typed; the entry takes only a usable page number. */
function TocRow({ entry, position, onTitle, onPage, onLevel, onRemove }: TocRowProps) {
  const [pageField, setPageField] = useState(String(entry.pageNumber));
  return (
    <li className="book-toc-row" style={{ paddingLeft: tocIndent(entry.level) }}>
      <input
        className="books-input books-text book-toc-title"
        aria-label={`第 ${position} 条标题`}
        value={entry.title}
        onChange={(event) => onTitle(event.target.value)}
      />
      <input
        className="books-input book-toc-page"
        type="number"
        min={1}
        aria-label={`第 ${position} 条页码`}
        value={pageField}
        onChange={(event) => {
          setPageField(event.target.value);
          const page = pageFieldNumber(event.target.value);
          if (page !== null) onPage(page);
        }}
        onBlur={() => setPageField(String(entry.pageNumber))}
      />
      <select
        className="books-input"
        aria-label={`第 ${position} 条层级`}
        value={entry.level}
        onChange={(event) => onLevel(Number(event.target.value))}
      >
        {levelChoices(entry.level).map((level) => (
          <option key={level} value={level}>
            {level} 级
          </option>
        ))}
      </select>
      <button type="button" className="btn btn-small btn-danger" onClick={onRemove}>
        <Trash2 size={13} strokeWidth={1.9} aria-hidden="true" />
        删除
      </button>
    </li>
  );
}
