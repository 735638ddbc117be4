import type { JobState } from "./types";

/** The Chinese word shown for the state of a job or a page, under both locales. */
export const jobStateLabels: Record<JobState, string> = {
  queued: "排队中",
  running: "识别中",
  done: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

/** The word for a state as the back end sent it; an unknown word is shown as it came. */
export function jobStateLabel(state: string): string {
  return Object.hasOwn(jobStateLabels, state) ? jobStateLabels[state as JobState] : state;
}
