import { errorText } from "../../bridge/errors";
import type { JobRecord, JobSummary, OcrMode } from "../../api/types";

/** The file name of a path: what follows its last slash or backslash. */
export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export interface SubmissionOutcome {
  /** The first submitted job, as `get_job` answered it. */
  job: JobRecord | null;
  /**
   * Shown in the entry until the next submission: every refused file on its own line with its reason,
   * also when other files became jobs; null when there is nothing to show.
   */
  errorText: string | null;
  /** The toasts, in order: each replaces the one before. */
  toasts: string[];
}

export interface SubmissionCalls {
  submit: (path: string, mode: OcrMode) => Promise<JobSummary>;
  getJob: (id: string) => Promise<JobRecord>;
}

/** The toasts after a submission of which `submitted` jobs were made and `failed` files refused. */
export function submissionToasts(submitted: number, failed: number): string[] {
  const toasts: string[] = [];
  if (submitted > 1) toasts.push(`已排队 ${submitted} 个任务，正在识别第一个`);
  if (submitted > 0 && failed > 0) toasts.push(`${failed} 个文件未能提交`);
  return toasts;
}

/**
 * Submits the files one after the other in the given order, then loads the first job made. The other
 * jobs stay queued in the back end.
 */
export async function submitFiles(paths: readonly string[], mode: OcrMode, calls: SubmissionCalls): Promise<SubmissionOutcome> {
  const ids: string[] = [];
  const failures: string[] = [];
  try {
    for (const path of paths) {
      try {
        ids.push((await calls.submit(path, mode)).id);
      } catch (error) {
        failures.push(`${fileNameOf(path)}：${errorText(error)}`);
      }
    }
    const refusals = failures.length > 0 ? failures.join("\n") : null;
    if (ids.length === 0) return { job: null, errorText: refusals, toasts: [] };
    const job = await calls.getJob(ids[0]);
    return { job, errorText: refusals, toasts: submissionToasts(ids.length, failures.length) };
  } catch (error) {
    return { job: null, errorText: errorText(error), toasts: [] };
  }
}
