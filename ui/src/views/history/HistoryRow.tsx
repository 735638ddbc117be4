import { jobStateLabel } from "../../api/jobState";
import type { JobSummary } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { createdAtText, entryWord, kindWord, progressPercent, rowActions, warnedPagesText } from "./historyModel";

export interface HistoryRowProps {
  job: JobSummary;
  onOpen: () => void;
  onCancel: () => void;
  onRetry: () => void;
  onDelete: () => void;
}

/** One job of the history table with its actions. */
export function HistoryRow({ job, onOpen, onCancel, onRetry, onDelete }: HistoryRowProps) {
  const actions = rowActions(job.state);
  const percent = progressPercent(job.progress);
  const badgeClass = job.state === "done" ? "badge done" : job.state === "failed" ? "badge failed" : "badge";
  const warned = warnedPagesText(job);
  return (
    <tr>
      <td>
        <span className="history-name" title={job.name}>
          {job.name}
        </span>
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
          <button type="button" className="btn btn-small history-action" onClick={onOpen}>
            查看
          </button>
          {actions.cancel && (
            <button type="button" className="btn btn-small history-action" onClick={onCancel}>
              取消
            </button>
          )}
          {actions.retry && (
            <button type="button" className="btn btn-small history-action" onClick={onRetry}>
              重试
            </button>
          )}
          <button type="button" className="btn btn-small btn-danger history-action" disabled={actions.deleteDisabled} onClick={onDelete}>
            删除
          </button>
        </div>
      </td>
    </tr>
  );
}
