import { useState } from "react";
import { Download } from "lucide-react";
import { EXPORT_ACTIONS, type ExportAction, type ExportActionContext } from "./actions";
import type { JobExportFormat } from "./jobExport";
import "./JobExportButtons.css";

export interface JobExportButtonsProps {
  jobId: string;
  /** The job's name: the base of the proposed file names. */
  name: string;
  onToast: (text: string) => void;
  /** True unless the job is done. */
  disabled: boolean;
  compact?: boolean;
}

/** One button per export format of a finished job; one export at a time. */
export function JobExportButtons({ jobId, name, onToast, disabled, compact = false }: JobExportButtonsProps) {
  const [running, setRunning] = useState<JobExportFormat | null>(null);
  const ctx: ExportActionContext = { job: { id: jobId, name }, ready: !disabled, running, toast: onToast };

  const run = async (action: ExportAction) => {
    if (!action.enabled(ctx)) return;
    setRunning(action.name);
    try {
      await action.perform(ctx);
    } finally {
      setRunning(null);
    }
  };

  return (
    <div className={`bench-export${compact ? " is-compact" : ""}`} role="group" aria-label="导出">
      <Download className="bench-export-icon" size={14} aria-hidden="true" />
      {EXPORT_ACTIONS.map((action) => (
        <button
          key={action.name}
          type="button"
          className={compact ? "btn btn-small" : "btn"}
          title={action.title(ctx)}
          disabled={!action.enabled(ctx)}
          aria-busy={running === action.name || undefined}
          onClick={() => void run(action)}
        >
          {action.label(ctx)}
        </button>
      ))}
    </div>
  );
}
