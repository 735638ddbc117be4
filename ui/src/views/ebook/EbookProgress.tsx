import { ArrowRight, Hourglass, RotateCcw, Square } from "lucide-react";
import { progressPercent } from "../../api/jobState";
import type { JobRecord, PageResult } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { progressLine } from "./ebookModel";

export interface EbookProgressProps {
  job: JobRecord | null;
  active: boolean;
  failed: boolean;
  unfinished: PageResult[];
  onShowPage: (index: number) => void;
  onCancel: () => void;
  onRetry: () => void;
  onOpenBench: () => void;
}

/** Step 2: the job's state and progress, the pages that did not succeed, and what can be done about it. */
export function EbookProgress({ job, active, failed, unfinished, onShowPage, onCancel, onRetry, onOpenBench }: EbookProgressProps) {
  const percent = Math.round(progressPercent(job));
  return (
    <section className="card ebook-progress">
      <h2>2. 识别进度</h2>
      {!job ? (
        <div className="ebook-none">
          <span className="round-icon" aria-hidden="true">
            <Hourglass size={18} strokeWidth={1.8} />
          </span>
          <p className="muted">还没有任务。放入 PDF 后会显示页数和进度。</p>
        </div>
      ) : (
        <div className="ebook-progress-body">
          <strong className="ebook-job-name" title={job.name}>
            {job.name}
          </strong>
          <span className="muted">{progressLine(job)}</span>
          <ProgressBar value={percent} width={`${percent}%`} label="识别进度" />
          {job.error && <p className="fail-text ebook-job-error">{job.error}</p>}
          {!active && unfinished.length > 0 && (
            <div className="ebook-unfinished">
              <span className="muted">未成功页码（点击跳转）：</span>
              <div className="ebook-unfinished-pages">
                {unfinished.map((unfinishedPage) => (
                  <button
                    key={unfinishedPage.index}
                    type="button"
                    className="btn btn-small ebook-page-fail"
                    title={unfinishedPage.error || "未识别成功，点击查看或重试"}
                    onClick={() => onShowPage(unfinishedPage.index)}
                  >
                    第 {unfinishedPage.index} 页
                  </button>
                ))}
              </div>
            </div>
          )}
          <div className="ebook-actions">
            {active && (
              <button type="button" className="btn" onClick={onCancel}>
                <Square size={12} strokeWidth={2} aria-hidden="true" />
                取消
              </button>
            )}
            {!active && (failed || unfinished.length > 0) && (
              <button type="button" className="btn btn-primary" onClick={onRetry}>
                <RotateCcw size={14} strokeWidth={1.9} aria-hidden="true" />
                {unfinished.length > 0 ? `重试未成功页（${unfinished.length} 页）` : "重试"}
              </button>
            )}
            <button type="button" className="btn" onClick={onOpenBench}>
              进入校对工作台
              <ArrowRight size={14} strokeWidth={1.9} aria-hidden="true" />
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
