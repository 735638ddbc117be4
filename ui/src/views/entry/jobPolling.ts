import type { JobRecord } from "../../api/types";
import { isActiveState } from "../../api/jobState";

/** A shown job is asked for again this often while it is queued or running. */
export const JOB_POLL_MS = 1500;

export interface JobPolling {
  job: Pick<JobRecord, "id" | "state">;
  fetch: (id: string) => Promise<JobRecord>;
  onAnswer: (job: JobRecord) => void;
  interval?: number;
}

/**
 * Polls a queued or running job; answers the stop function, or null when the job needs no polling.
 * Failed polls are skipped; an answer that arrives after the stop is dropped. The caller starts a new
 * polling whenever the job's id or state changes, so a finished job stops and a retried one resumes.
 */
export function startJobPolling({ job, fetch, onAnswer, interval = JOB_POLL_MS }: JobPolling): (() => void) | null {
  if (!isActiveState(job.state)) return null;
  let stopped = false;
  const timer = setInterval(() => {
    fetch(job.id).then(
      (answer) => {
        if (!stopped) onAnswer(answer);
      },
      () => {},
    );
  }, interval);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
