import { useState } from "react";
import { Download } from "lucide-react";
import { exportJobAs } from "./exportActions";
import "./JobExportButtons.css";
import { exportButtonView, jobExportFormats, type JobExportFormat, type JobExportFormatEntry } from "./jobExport";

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

  const run = async (entry: JobExportFormatEntry) => {
    if (running !== null || disabled) return;
    setRunning(entry.format);
    try {
      await exportJobAs({ id: jobId, name }, entry, onToast);
    } finally {
      setRunning(null);
    }
  };

  return (
    <div className={`bench-export${compact ? " is-compact" : ""}`} role="group" aria-label="导出">
      <Download className="bench-export-icon" size={14} aria-hidden="true" />
      {jobExportFormats.map((entry) => {
        const view = exportButtonView(entry, { ready: !disabled, running });
        return (
          <button
            key={entry.format}
            type="button"
            className={compact ? "btn btn-small" : "btn"}
            title={view.title}
            disabled={view.disabled}
            aria-busy={running === entry.format || undefined}
            onClick={() => void run(entry)}
          >
            {view.label}
          </button>
        );
      })}
    </div>
  );
}
