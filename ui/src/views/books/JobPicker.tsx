import { useId, useMemo, useRef, useState } from "react";
import { Search } from "lucide-react";
import type { JobSummary } from "../../api/types";
import { useVirtualRows } from "../../hooks/useVirtualRows";
import { attachOptionLabel } from "./bookModel";

/** Every option of the list has this height, in pixels, so that only those in view are drawn. */
export const PICKER_OPTION_HEIGHT = 32;

export interface JobPickerProps {
  /** The jobs offered, in the job list's order. */
  jobs: readonly JobSummary[];
  disabled?: boolean;
  onPick: (jobId: string) => void;
}

/** The jobs whose name contains the trimmed query, ignoring letter case (`names` lower-cased, in order). */
export function pickerMatches(jobs: readonly JobSummary[], names: readonly string[], query: string): JobSummary[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return jobs as JobSummary[];
  return jobs.filter((_, position) => names[position].includes(needle));
}

/**
 * "加入文件": a search field whose list offers the jobs that may join the book. The list opens under
 * the field and draws only the options in view, so a library of thousands of jobs opens at once;
 * arrow keys move through it, Enter takes the marked job, Escape closes it.
 */
export function JobPicker({ jobs, disabled = false, onPick }: JobPickerProps) {
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(false);
  const [marked, setMarked] = useState(0);
  const [list, setList] = useState<HTMLUListElement | null>(null);
  const listId = useId();
  const input = useRef<HTMLInputElement>(null);

  // Only the names are prepared for every job, once the list opens; an option's whole text is made
  // when it is drawn.
  const names = useMemo(() => (open ? jobs.map((job) => job.name.toLowerCase()) : []), [jobs, open]);
  const matches = open ? pickerMatches(jobs, names, query) : [];
  const range = useVirtualRows(open ? list : null, matches.length, PICKER_OPTION_HEIGHT, 0, 6);
  const current = Math.min(marked, Math.max(0, matches.length - 1));

  const pick = (job: JobSummary | undefined) => {
    if (!job) return;
    setOpen(false);
    setQuery("");
    setMarked(0);
    onPick(job.id);
  };
  const mark = (index: number) => {
    setMarked(index);
    // The marked option stays in view as the arrows move it.
    if (list) {
      const top = index * PICKER_OPTION_HEIGHT;
      if (top < list.scrollTop) list.scrollTop = top;
      else if (top + PICKER_OPTION_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + PICKER_OPTION_HEIGHT - list.clientHeight;
    }
  };

  return (
    <div className="job-picker">
      <label className="history-search job-picker-field">
        <Search size={14} strokeWidth={1.9} aria-hidden="true" />
        <input
          ref={input}
          role="combobox"
          aria-label="加入文件"
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={open && matches.length > 0 ? `${listId}-${current}` : undefined}
          placeholder={`搜索已有任务（${jobs.length} 个可加入）`}
          value={query}
          disabled={disabled}
          onFocus={() => setOpen(true)}
          onBlur={() => setOpen(false)}
          onChange={(event) => {
            setQuery(event.target.value);
            setMarked(0);
            setOpen(true);
            if (list) list.scrollTop = 0;
          }}
          onKeyDown={(event) => {
            if (event.key === "ArrowDown" || event.key === "ArrowUp") {
              event.preventDefault();
              if (!open) setOpen(true);
              const step = event.key === "ArrowDown" ? 1 : -1;
              mark(Math.max(0, Math.min(matches.length - 1, current + step)));
            } else if (event.key === "Enter") {
              event.preventDefault();
              if (open) pick(matches[current]);
            } else if (event.key === "Escape" && open) {
              event.preventDefault();
              setOpen(false);
            }
          }}
        />
      </label>
      {open && (
        <ul className="job-picker-list" id={listId} role="listbox" aria-label="可加入的任务" ref={setList}>
          {matches.length === 0 && <li className="muted job-picker-empty">没有匹配的任务</li>}
          {range.before > 0 && <li aria-hidden="true" style={{ height: range.before }} />}
          {matches.slice(range.start, range.end).map((job, offset) => {
            const index = range.start + offset;
            return (
              <li
                key={job.id}
                id={`${listId}-${index}`}
                role="option"
                aria-selected={index === current}
                className={index === current ? "job-picker-option is-marked" : "job-picker-option"}
                style={{ height: PICKER_OPTION_HEIGHT }}
                title={attachOptionLabel(job)}
                // Taken before the field loses the focus, which would close the list first.
                onMouseDown={(event) => {
                  event.preventDefault();
                  pick(job);
                }}
                onMouseEnter={() => setMarked(index)}
              >
                {attachOptionLabel(job)}
              </li>
            );
          })}
          {range.after > 0 && <li aria-hidden="true" style={{ height: range.after }} />}
        </ul>
      )}
    </div>
  );
}
