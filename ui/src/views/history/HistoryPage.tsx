import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { History, RefreshCw, Search } from "lucide-react";
import { cancelJob, deleteJob, getJob, listBooks, listJobs, retryJob } from "../../api/commands";
import { refuseFinishedCancel } from "../../api/jobState";
import type { JobSummary } from "../../api/types";
import { errorText } from "../../bridge/errors";
import { PageStepper } from "../../components/PageStepper";
import { useChoice } from "../../hooks/useChoice";
import { useLatestRef } from "../../hooks/useLatestRef";
import { useMountedRef } from "../../hooks/useMountedRef";
import { useVirtualRows } from "../../hooks/useVirtualRows";
import { confirmAsked } from "../../lib/confirmLeave";
import { keepCorrectedPages, retriedToast } from "../../lib/retryQuestion";
import { jobDeletionQuestion } from "../../lib/tocLoss";
import {
  DEFAULT_PAGE_SIZE,
  HISTORY_POLL_MS,
  PAGE_SIZES,
  ROW_HEIGHT,
  anyActive,
  historySlice,
  pageSizeOf,
  pageSizeOption,
  rangeText,
  searchIndex,
} from "./historyModel";
import { HistoryRow } from "./HistoryRow";
import "./history.css";

export interface HistoryPageProps {
  onToast: (text: string) => void;
  /** Shows the job in the entry of its mode. */
  onOpen: (jobId: string, mode: string) => void;
}

/**
 * Every recognition job of the profile, newest first: search, pages, and the job actions. The table
 * scrolls in its card and draws only the rows in view, so that a history of thousands of jobs
 * searches and scrolls without holding the page up.
 */
export function HistoryPage({ onToast, onOpen }: HistoryPageProps) {
  const [jobList, setJobList] = useState<JobSummary[]>([]);
  const [query, setQuery] = useState("");
  const [requestedPage, setRequestedPage] = useState(1);
  const [pageSize, setPageSize] = useState<number>(DEFAULT_PAGE_SIZE);
  const [listLoading, setListLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const { ask, dialog } = useChoice();

  const live = useMountedRef();

  const load = useCallback(async () => {
    try {
      const answer = await listJobs();
      if (!live.current) return;
      setJobList(Array.isArray(answer) ? answer : []);
      setLoadError(null);
    } catch (error) {
      if (live.current) setLoadError(errorText(error));
    }
    if (live.current) setListLoading(false);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const active = anyActive(jobList);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void load(), HISTORY_POLL_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  const index = useMemo(() => searchIndex(jobList), [jobList]);
  const { matches, pageCount, shownPage, rows, from, to } = historySlice(jobList, query, requestedPage, pageSize, index);

  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const head = useRef<HTMLTableSectionElement>(null);
  const range = useVirtualRows(scroller, rows.length, ROW_HEIGHT, head.current?.offsetHeight ?? 0);
  // Another page, search or page size starts at the top of the table.
  useEffect(() => {
    if (scroller) scroller.scrollTop = 0;
  }, [scroller, shownPage, query, pageSize]);

  /** Runs a job command; success toasts and reloads, failure toasts the back end's text. */
  const act = async (run: () => Promise<unknown>, done: string) => {
    try {
      await run();
      onToast(done);
      void load();
    } catch (error) {
      onToast(errorText(error));
    }
  };

  /** A retry that would recognise pages corrected by hand again asks first, and may keep them. */
  const retry = async (job: JobSummary) => {
    let keepEdited: boolean | null = false;
    if ((job.editedPages ?? 0) > 0) {
      try {
        keepEdited = await keepCorrectedPages(await getJob(job.id), ask);
      } catch (error) {
        onToast(errorText(error));
        return;
      }
    }
    if (keepEdited !== null) await act(() => retryJob(job.id, keepEdited), retriedToast(keepEdited));
  };

  /** Deleting asks first, naming the books that hold the job and what their tables of contents lose. */
  const remove = async (job: JobSummary) => {
    let books;
    try {
      books = await listBooks();
    } catch (error) {
      onToast(`无法读取书库，未删除：${errorText(error)}`);
      return;
    }
    if (await confirmAsked(jobDeletionQuestion(job.id, job.name, books))) await act(() => deleteJob(job.id), "已删除");
  };

  // The rows keep their handlers from one drawing to the next, so a row redraws only when its job changes.
  const handlers = useLatestRef({ open: onOpen, retry, remove, cancel: (job: JobSummary) => act(() => cancelJob(job.id).then(refuseFinishedCancel), "已取消") });
  const onRowOpen = useCallback((job: JobSummary) => handlers.current.open(job.id, job.mode), [handlers]);
  const onRowCancel = useCallback((job: JobSummary) => void handlers.current.cancel(job), [handlers]);
  const onRowRetry = useCallback((job: JobSummary) => void handlers.current.retry(job), [handlers]);
  const onRowDelete = useCallback((job: JobSummary) => void handlers.current.remove(job), [handlers]);

  return (
    <div className="view-page history-view">
      <header className="history-head">
        <div className="history-title">
          <h1>历史记录</h1>
          <span className="muted">{matches.length} 个任务</span>
        </div>
        <div className="history-tools">
          <label className="history-search">
            <span className="sr-only">搜索文件名</span>
            <Search size={14} strokeWidth={1.9} aria-hidden="true" />
            <input
              type="search"
              placeholder="搜索文件名"
              value={query}
              onChange={(event) => {
                setQuery(event.target.value);
                setRequestedPage(1);
              }}
            />
          </label>
          <select
            className="history-size"
            aria-label="每页条数"
            value={pageSizeOption(pageSize)}
            onChange={(event) => {
              setPageSize(pageSizeOf(event.target.value));
              setRequestedPage(1);
            }}
          >
            {PAGE_SIZES.map((size) => (
              <option key={size.option} value={size.option}>
                {size.label}
              </option>
            ))}
          </select>
          <button type="button" className="btn" onClick={() => void load()}>
            <RefreshCw size={14} strokeWidth={1.9} aria-hidden="true" />
            刷新
          </button>
        </div>
      </header>

      {loadError && (
        <div className="card history-error" role="alert">
          无法读取历史记录：{loadError}
        </div>
      )}

      {listLoading ? (
        <p className="muted history-loading">正在加载…</p>
      ) : matches.length === 0 ? (
        <section className="empty-state history-empty">
          <span className="round-icon" aria-hidden="true">
            <History size={22} strokeWidth={1.7} />
          </span>
          {jobList.length === 0 ? (
            <>
              <p className="history-empty-title">还没有识别记录</p>
              <p className="muted">从「木刻版」或「藏文书籍」上传文件开始</p>
            </>
          ) : (
            <p className="history-empty-title">没有匹配的记录</p>
          )}
        </section>
      ) : (
        <>
          <div className="card history-table-card" ref={setScroller}>
            <table className="table history-table" aria-rowcount={rows.length + 1}>
              <colgroup>
                <col />
                <col className="col-entry" />
                <col className="col-kind" />
                <col className="col-state" />
                <col className="col-progress" />
                <col className="col-created" />
                <col className="col-actions" />
              </colgroup>
              <thead ref={head}>
                <tr aria-rowindex={1}>
                  <th scope="col">文件名</th>
                  <th scope="col">入口</th>
                  <th scope="col">文件</th>
                  <th scope="col">状态</th>
                  <th scope="col">进度</th>
                  <th scope="col">创建时间</th>
                  <th scope="col">操作</th>
                </tr>
              </thead>
              <tbody>
                {range.before > 0 && (
                  <tr className="history-spacer" aria-hidden="true">
                    <td colSpan={7} style={{ height: range.before }} />
                  </tr>
                )}
                {rows.slice(range.start, range.end).map((job, offset) => (
                  <HistoryRow
                    key={job.id}
                    job={job}
                    position={range.start + offset + 1}
                    onOpen={onRowOpen}
                    onCancel={onRowCancel}
                    onRetry={onRowRetry}
                    onDelete={onRowDelete}
                  />
                ))}
                {range.after > 0 && (
                  <tr className="history-spacer" aria-hidden="true">
                    <td colSpan={7} style={{ height: range.after }} />
                  </tr>
                )}
              </tbody>
            </table>
          </div>
          {pageCount > 1 && (
            <footer className="history-footer">
              <span className="muted">{rangeText(from, to, matches.length)}</span>
              <div className="history-pager">
                <PageStepper
                  page={shownPage}
                  count={pageCount}
                  onPage={setRequestedPage}
                  position={`${shownPage} / ${pageCount}`}
                  positionClassName="muted history-page-number"
                />
              </div>
            </footer>
          )}
        </>
      )}
      {dialog}
    </div>
  );
}
