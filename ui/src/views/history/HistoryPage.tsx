import { useCallback, useEffect, useState } from "react";
import { History, RefreshCw, Search } from "lucide-react";
import { cancelJob, deleteJob, listJobs, retryJob } from "../../api/commands";
import { refuseFinishedCancel } from "../../api/jobState";
import type { JobSummary } from "../../api/types";
import { errorText } from "../../bridge/errors";
import { PageStepper } from "../../components/PageStepper";
import { useMountedRef } from "../../hooks/useMountedRef";
import { confirmAsked } from "../../lib/confirmLeave";
import {
  DEFAULT_PAGE_SIZE,
  HISTORY_POLL_MS,
  PAGE_SIZES,
  anyActive,
  deleteQuestion,
  historySlice,
  rangeText,
} from "./historyModel";
import { HistoryRow } from "./HistoryRow";
import "./history.css";

export interface HistoryPageProps {
  onToast: (text: string) => void;
  /** Shows the job in the entry of its mode. */
  onOpen: (jobId: string, mode: string) => void;
}

/** Every recognition job of the profile, newest first: search, pages, and the job actions. */
export function HistoryPage({ onToast, onOpen }: HistoryPageProps) {
  const [jobList, setJobList] = useState<JobSummary[]>([]);
  const [query, setQuery] = useState("");
  const [requestedPage, setRequestedPage] = useState(1);
  const [pageSize, setPageSize] = useState<number>(DEFAULT_PAGE_SIZE);
  const [listLoading, setListLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);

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

  const { matches, pageCount, shownPage, rows, from, to } = historySlice(jobList, query, requestedPage, pageSize);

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

  const remove = async (job: JobSummary) => {
    if (await confirmAsked(deleteQuestion(job.name))) await act(() => deleteJob(job.id), "已删除");
  };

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
            value={pageSize}
            onChange={(event) => {
              setPageSize(Number(event.target.value));
              setRequestedPage(1);
            }}
          >
            {PAGE_SIZES.map((size) => (
              <option key={size.value} value={size.value}>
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
          <div className="card history-table-card">
            <table className="table history-table">
              <colgroup>
                <col />
                <col className="col-entry" />
                <col className="col-kind" />
                <col className="col-state" />
                <col className="col-progress" />
                <col className="col-created" />
                <col className="col-actions" />
              </colgroup>
              <thead>
                <tr>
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
                {rows.map((job) => (
                  <HistoryRow
                    key={job.id}
                    job={job}
                    onOpen={() => onOpen(job.id, job.mode)}
                    onCancel={() => void act(() => cancelJob(job.id).then(refuseFinishedCancel), "已取消")}
                    onRetry={() => void act(() => retryJob(job.id), "已重新排队")}
                    onDelete={() => void remove(job)}
                  />
                ))}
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
    </div>
  );
}
