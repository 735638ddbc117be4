import { progressPercent } from "../../api/jobState";
import type { JobRecord } from "../../api/types";
import { progressBarWidth } from "../../bench/benchModel";
import { ProgressBar } from "../../components/ProgressBar";
import "./PendingCard.css";

/** A job that has no pages yet: its PDF is still being turned into page images. */
export function PendingCard({ job, onCancel }: { job: JobRecord; onCancel: () => void }) {
  const percent = progressPercent(job);
  return (
    <section className="card job-pending" aria-label="任务">
      <div className="job-pending-head">
        <strong className="job-pending-name" title={job.name}>
          {job.name}
        </strong>
        <span className="muted">正在转图…</span>
        <button type="button" className="btn ml-auto" onClick={onCancel}>
          取消
        </button>
      </div>
      <ProgressBar value={Math.round(percent)} width={progressBarWidth(percent)} />
    </section>
  );
}
