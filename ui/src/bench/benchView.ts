import { DEFAULT_SPLIT, type BenchArrangement } from "./benchLayout";
import { stepZoom, type Zoom } from "./zoom";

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

/** The view with the page its page-scoped keys were set on. */
export interface BenchViewState {
  page: number | undefined;
  view: BenchView;
}

export function initialBenchView(page: number | undefined): BenchViewState {
  return { page, view: defaultBenchView() };
}

/** The view as shown on `page`: the page-scoped keys of another page's view start afresh. */
export function benchViewOn(state: BenchViewState, page: number | undefined): BenchView {
  return state.page === page ? state.view : viewOnNewPage(state.view);
}

/** A change of the view, on the page shown when it is made. */
export type BenchViewAction = { page: number | undefined } & (
  /** The bench now shows this page: what belonged to the page before it is dropped for good. */
  | { type: "pageShown" }
  | { type: "tab"; tab: BenchTab }
  | { type: "zoomStep"; direction: 1 | -1 }
  /** "适应宽度": the image as wide as its pane. */
  | { type: "fitWidth" }
  | { type: "activeBlock"; id: string | null }
  | { type: "split"; arrangement: BenchArrangement; share: number }
);

export function benchViewReducer(state: BenchViewState, action: BenchViewAction): BenchViewState {
  const view = benchViewOn(state, action.page);
  const next = changedView(view, action);
  return next === view && state.page === action.page ? state : { page: action.page, view: next };
}

function changedView(view: BenchView, action: BenchViewAction): BenchView {
  switch (action.type) {
    case "pageShown":
      return view;
    case "tab":
      return view.tab === action.tab ? view : { ...view, tab: action.tab };
    case "zoomStep":
      return { ...view, zoom: stepZoom(view.zoom, action.direction) };
    case "fitWidth":
      return { ...view, zoom: 1 };
    case "activeBlock":
      return view.activeBlock === action.id ? view : { ...view, activeBlock: action.id };
    case "split":
      return view.split[action.arrangement] === action.share
        ? view
        : { ...view, split: { ...view.split, [action.arrangement]: action.share } };
  }
}
