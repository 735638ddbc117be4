import { DEFAULT_SPLIT, type BenchArrangement } from "./benchLayout";
import type { Zoom } from "./zoom";

export type BenchTab = "proof" | "pecha" | "markdown";

/** What the bench shows besides the job itself. */
export interface BenchView {
  /** The right-pane view. */
  tab: BenchTab;
  /** The image zoom; null is 100 percent. */
  zoom: Zoom;
  /** The block highlighted on both sides. */
  activeBlock: string | null;
  /** The image's share of the bench body, for each arrangement. */
  split: Readonly<Record<BenchArrangement, number>>;
}

export function defaultBenchView(): BenchView {
  return { tab: "proof", zoom: null, activeBlock: null, split: DEFAULT_SPLIT };
}

/**
 * How long each key lasts: "job" keys while the bench shows the same job (a new job mounts a new
 * bench), "page" keys only while the same page is shown. Block ids repeat from page to page ("l1",
 * "l2", ...), so a highlight never moves along to the next page. A key added to `BenchView` without
 * an entry here does not compile.
 */
export const BENCH_VIEW_SCOPE: Record<keyof BenchView, "job" | "page"> = {
  tab: "job",
  zoom: "job",
  activeBlock: "page",
  split: "job",
};

/** The view after the bench moved to another page: the page-scoped keys start afresh. */
export function viewOnNewPage(view: BenchView): BenchView {
  const fresh = defaultBenchView();
  const next = { ...view };
  for (const key of Object.keys(BENCH_VIEW_SCOPE) as (keyof BenchView)[]) {
    if (BENCH_VIEW_SCOPE[key] === "page") Object.assign(next, { [key]: fresh[key] });
  }
  return next;
}
