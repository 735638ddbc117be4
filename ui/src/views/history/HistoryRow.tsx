import { memo } from "react";
import { jobStateLabel } from "../../api/jobState";
import type { JobSummary } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { ROW_HEIGHT, createdAtText, entryWord, kindWord, nameParts, pagesLine, progressPercent, rowActions, warnedPagesText } from "./historyModel";

export interface HistoryRowProps {
  job: JobSummary;
  /** The row's position in the table, counted from 1 after the heading row. */
  position: number;
  onOpen: (job: JobSummary) => void;
  onCancel: (job: JobSummary) => void;
  onRetry: (job: JobSummary) => void;
  onDelete: (job: JobSummary) => void;
}

/**
 * One job of the history table with its actions. Every row is `ROW_HEIGHT` high, so the table draws
 * only the rows in view; the name keeps its end in view (`nameParts`), with the page count below it.
 */
export const HistoryRow = memo(function HistoryRow({ job, position, onOpen, onCancel, onRetry, onDelete }: HistoryRowProps) {
  const actions = rowActions(job.state);
  const percent = progressPercent(job.progress);
  const badgeClass = job.state === "done" ? "badge done" : job.state === "failed" ? "badge failed" : "badge";
  const { head, tail } = nameParts(job.name);
  const warned = warnedPagesText(job);
  return (
    <tr className="history-row" style={{ height: ROW_HEIGHT }} aria-rowindex={position + 1} data-job={job.id}>
      <td>
        <span className="history-name" title={job.name}>
          <span className="history-name-head">{head}</span>
          {tail && <span className="history-name-tail">{tail}</span>}
        </span>
        <small className="muted history-name-pages">{pagesLine(job.totalPages)}</small>
      </td>
      <td className="muted">{entryWord(job.mode)}</td>
      <td className="muted">{kindWord(job.kind)}</td>
      <td>
        <span className={badgeClass} title={job.error ?? undefined}>
          {jobStateLabel(job.state)}
        </span>
        {warned && (
          <span className="badge warned history-warned" title="引擎对这些页的识别存疑，请优先核对">
            {warned}
          </span>
        )}
      </td>
      <td>
        <ProgressBar value={percent} width={`${percent}%`} />
        <small className="muted history-pages">
          {job.donePages}/{job.totalPages}
        </small>
      </td>
      <td className="muted history-created" title={`UTC ${job.createdAt}`}>
        {createdAtText(job.createdAt)}
      </td>
      <td>
        <div className="history-actions">
          <button type="button" className="btn btn-small history-action" onClick={() => onOpen(job)}>
            查看
          </button>
          {actions.cancel && (
            <button type="button" className="btn btn-small history-action" onClick={() => onCancel(job)}>
              取消
            </button>
          )}
          {actions.retry && (
            <button type="button" className="btn btn-small history-action" onClick={() => onRetry(job)}>
              重试
            </button>
          )}
          <button
            type="button"
            className="btn btn-small btn-danger history-action"
            disabled={actions.deleteDisabled}
            onClick={() => onDelete(job)}
          >
            删除
          </button>
        </div>
      </td>
    </tr>
  );
});
