import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { actionForKey, BENCH_ACTIONS, type BenchActionContext } from "../src/bench/actions";
import { AUTOSAVE_DELAY_MS, createAutosave } from "../src/bench/autosave";
import {
  BENCH_VIEW_SCOPE,
  benchViewOn,
  benchViewReducer,
  defaultBenchView,
  initialBenchView,
  viewOnNewPage,
  type BenchView,
  type BenchViewAction,
  type BenchViewState,
} from "../src/bench/benchView";
import { NO_EDITS, hasUnsavedEdits, pageEditsReducer, shownPageText, type PageEdits, type PageEditsAction } from "../src/bench/pageEdits";
import { benchModel, isTypingTarget, parsePageNumber, progressBarWidth } from "../src/bench/benchModel";
import { boxPercent, centeredScrollTop, followScrollLeft, imageAcross, imageSpan, nearestBlock } from "../src/bench/scrollSync";
import { benchArrangement, benchGrid, splitAfterKey, splitAtPointer } from "../src/bench/benchLayout";
import { stepZoom, zoomLabel, zoomWidth, type Zoom } from "../src/bench/zoom";
import type { JobRecord, JobState, PageResult } from "../src/api/types";
import { jobRecord } from "./records";

const page = (index: number, state: JobState = "done", text = "ཀ", error: string | null = null): PageResult => ({
  index,
  state,
  text,
  lines: [],
  error,
});

const job = (state: JobState, pages: PageResult[], extra: Partial<JobRecord> = {}): JobRecord =>
  jobRecord(pages, { name: "dpe.pdf", mode: "tibetan", state, ...extra });

describe("nearestBlock", () => {
  const spans = [
    { id: "a", start: 0, end: 100 },
    { id: "b", start: 100, end: 200 },
    { id: "c", start: 300, end: 300 },
    { id: "d", start: 400, end: 600 },
  ];
  test.each([
    ["no spans", [], 0, 100, null],
    ["a viewport of no height", spans, 50, 50, null],
    ["an upside-down viewport", spans, 100, 50, null],
    ["the centre inside the first block", spans, 0, 100, "a"],
    ["a centre between two blocks goes to the earlier", spans, 0, 200, "a"],
    ["a block of no length is never chosen", spans, 250, 350, "b"],
    ["the centre past the end", spans, 900, 1000, "d"],
    ["only blocks of no length", [{ id: "x", start: 5, end: 5 }], 0, 10, null],
  ])("%s", (_label, given, top, bottom, expected) => {
    expect(nearestBlock(given, top, bottom)).toBe(expected);
  });
});

describe("nearestBlock across a pane scrolled sideways", () => {
  // Two columns at the same height, and a wide line below that spans both.
  const spans = [
    { id: "left", start: 0, end: 100, left: 0, right: 400 },
    { id: "right", start: 0, end: 100, left: 600, right: 1000 },
    { id: "wide", start: 150, end: 250, left: 0, right: 1000 },
  ];
  test.each([
    ["the viewport over the left column", { left: 0, right: 500 }, 0, 100, "left"],
    ["the viewport over the right column", { left: 550, right: 1000 }, 0, 100, "right"],
    ["a line overlapping the viewport costs nothing across", { left: 700, right: 900 }, 150, 250, "wide"],
    ["without the extent across, the earlier of a tie", undefined, 0, 100, "left"],
  ])("%s", (_label, across, top, bottom, expected) => {
    expect(nearestBlock(spans, top, bottom, across)).toBe(expected);
  });
});

describe("followScrollLeft", () => {
  test.each([
    ["a viewport of width 0", 0, 500, 100, 0],
    ["an extent that fits is centred", 400, 1000, 100, 850],
    ["one near the left never scrolls past the edge", 400, 50, 100, 0],
    ["a line wider than the viewport is shown from its beginning", 400, 1000, 2000, 988],
    ["a wide line starting at the edge", 400, 5, 2000, 0],
  ])("%s", (_label, viewport, start, width, expected) => {
    expect(followScrollLeft(viewport, start, width)).toBe(expected);
  });

  test("a box across the drawn image scales by the drawn width and starts at the image's left", () => {
    expect(imageAcross({ x: 1000, y: 0, w: 2000, h: 10 }, 4000, 12, 800)).toEqual({ left: 212, right: 612 });
  });
});

describe("bench layout", () => {
  test.each([
    ["tibetan", "stacked"],
    ["books", "side"],
  ] as const)("the pages of a %s job are drawn %s, whatever their size or state", (mode, arrangement) => {
    expect(benchArrangement(mode)).toBe(arrangement);
  });

  const body = { left: 100, top: 50, width: 1000, height: 600 };
  test.each([
    ["side by side, halfway across the room right of the thumbnails", "side", 100 + 88 + 3 + 453, 0, 0.5],
    ["side by side, far left is held at the least share", "side", 0, 0, 0.15],
    ["side by side, far right is held at the greatest share", "side", 5000, 0, 0.85],
    ["stacked, a third of the way down", "stacked", 0, 50 + 3 + 198, 0.33],
    ["stacked, above the body", "stacked", 0, 0, 0.15],
  ] as const)("the border dragged %s", (_label, arrangement, x, y, share) => {
    expect(splitAtPointer(arrangement, body, x, y)).toBe(share);
  });

  test.each([
    ["side", 0.6, "ArrowRight", 0.65],
    ["side", 0.6, "ArrowLeft", 0.55],
    ["side", 0.6, "ArrowDown", null],
    ["stacked", 0.6, "ArrowDown", 0.65],
    ["stacked", 0.6, "ArrowUp", 0.55],
    ["stacked", 0.84, "ArrowDown", 0.85],
    ["stacked", 0.5, "Home", 0.15],
    ["side", 0.5, "End", 0.85],
    ["side", 0.5, "Enter", null],
  ] as const)("%s at %s, %s gives %s", (arrangement, share, key, expected) => {
    expect(splitAfterKey(arrangement, share, key)).toBe(expected);
  });

  test("the grid keeps the text at least 280 pixels wide beside the image, and caps a stacked image at its share", () => {
    expect(benchGrid("side", 0.6)).toMatchObject({
      gridTemplateColumns: "88px minmax(0, 60fr) 6px minmax(280px, 40fr)",
      gridTemplateAreas: '"thumbs image split result"',
    });
    expect(benchGrid("stacked", 0.6)).toMatchObject({
      gridTemplateColumns: "88px minmax(0, 1fr)",
      gridTemplateRows: "fit-content(60%) 6px minmax(0, 1fr)",
      gridTemplateAreas: '"image image" "split split" "thumbs result"',
    });
    // A share out of range is held within it.
    expect(benchGrid("stacked", 2).gridTemplateRows).toBe("fit-content(85%) 6px minmax(0, 1fr)");
  });
});

describe("centeredScrollTop", () => {
  test.each([
    ["a viewport of height 0", 0, 500, 40, 0],
    ["a negative height", 400, 500, -1, 0],
    ["a block near the top never scrolls above 0", 400, 50, 40, 0],
    ["a block further down is centred", 400, 1000, 40, 820],
    ["a zero-height block", 400, 1000, 0, 800],
  ])("%s", (_label, viewport, start, height, expected) => {
    expect(centeredScrollTop(viewport, start, height)).toBe(expected);
  });

  test("an image span scales the box by the drawn height and starts at the image's top", () => {
    expect(imageSpan("l1", { x: 0, y: 500, w: 10, h: 100 }, 1000, 12, 400)).toEqual({ id: "l1", start: 212, end: 252 });
    expect(boxPercent({ x: 100, y: 250, w: 200, h: 50 }, 1000, 500)).toEqual({
      left: "10%",
      top: "50%",
      width: "20%",
      height: "10%",
    });
  });
});

describe("zoom", () => {
  const press = (start: Zoom, direction: 1 | -1, times: number) => {
    let zoom = start;
    for (let i = 0; i < times; i++) zoom = stepZoom(zoom, direction);
    return zoom;
  };
  test.each([
    ["one − from none", null, -1, 1, "90%"],
    ["eight − from none reach the floor", null, -1, 8, "20%"],
    ["more − stay at the floor", null, -1, 30, "20%"],
    ["+ at the ceiling stays", 3, 1, 1, "300%"],
    ["twenty + from none reach the ceiling", null, 1, 25, "300%"],
    ["steps do not drift", null, 1, 7, "170%"],
  ] as const)("%s", (_label, start, direction, times, label) => {
    expect(zoomLabel(press(start, direction, times))).toBe(label);
  });

  test("seven presses down from 90 percent land on exactly 0.2", () => {
    expect(press(0.9, -1, 7)).toBe(0.2);
  });

  test.each([
    [null, "100%"],
    [1, "100%"],
    [0.9, "90%"],
    [2.25, "225%"],
  ])("zoom %s draws the image %s of the pane wide", (zoom, width) => {
    expect(zoomWidth(zoom)).toBe(width);
  });
});

describe("autosave", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("saves the last text once typing pauses for the delay", () => {
    const save = vi.fn();
    const autosave = createAutosave(save);
    autosave.change("ཀ");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    autosave.change("ཀཁ");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(save.mock.calls).toEqual([["ཀཁ"]]);
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    expect(save).toHaveBeenCalledTimes(1);
  });

  test("two pauses save twice, each its own text", () => {
    const save = vi.fn();
    const autosave = createAutosave(save);
    autosave.change("a");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    autosave.change("ab");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(save.mock.calls).toEqual([["a"], ["ab"]]);
  });

  test("a cancelled save never fires, and cancel says whether one was pending", () => {
    const save = vi.fn();
    const autosave = createAutosave(save);
    expect(autosave.cancel()).toBe(false);
    autosave.change("a");
    expect(autosave.cancel()).toBe(true);
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    expect(save).not.toHaveBeenCalled();
  });
});

describe("benchModel", () => {
  test("a done job with pages 3 and 5 failed offers the job retry with the count and the page retry on them", () => {
    const shown = job("done", [page(1), page(2), page(3, "failed", "", "引擎错误"), page(4), page(5, "cancelled", "")]);
    const model = benchModel(shown, 3);
    expect(model.failedPages.map((p) => p.index)).toEqual([3, 5]);
    expect(model.retryJobLabel).toBe("重试未成功页（2）");
    expect(model.retryJobOffered).toBe(true);
    expect(model.retryPageOffered).toBe(true);
    expect(benchModel(shown, 2).retryPageOffered).toBe(false);
  });

  test.each([
    ["a running job", "running", [page(1, "failed")], { active: true, retryJobOffered: false, retryJobLabel: "重试" }],
    ["a failed job", "failed", [page(1)], { active: false, retryJobOffered: true, retryJobLabel: "重试" }],
    ["a cancelled job", "cancelled", [page(1)], { active: false, retryJobOffered: true, retryJobLabel: "重试" }],
    ["a clean done job", "done", [page(1)], { active: false, retryJobOffered: false, retryJobLabel: "重试" }],
  ] as const)("%s", (_label, state, pages, expected) => {
    expect(benchModel(job(state, [...pages]), 1)).toMatchObject(expected);
  });

  test.each([
    ["a done page with blank text", page(1, "done", " \n "), true],
    ["a done page with text", page(1, "done", "ཀ"), false],
    ["a running page", page(1, "running", ""), false],
    ["a failed page", page(1, "failed", ""), true],
  ])("page retry for %s: %s", (_label, shown, offered) => {
    expect(benchModel(job("done", [shown]), 1).retryPageOffered).toBe(offered);
  });

  // Its run recognises every page not done anyway, and a running job refuses the retry.
  test.each(["queued", "running"] as const)("no page retry while the job is %s", (state) => {
    expect(benchModel(job(state, [page(1, "failed", ""), page(2, "done", " ")]), 1).retryPageOffered).toBe(false);
    expect(benchModel(job(state, [page(1, "failed", ""), page(2, "done", " ")]), 2).retryPageOffered).toBe(false);
  });

  test("an unknown page index shows the first page; no pages show none", () => {
    expect(benchModel(job("done", [page(2), page(3)]), 30).page?.index).toBe(2);
    expect(benchModel(job("queued", []), 1).page).toBeNull();
  });

  test.each([
    [0, 0, "2%", 0],
    [0, 4, "2%", 0],
    [1, 4, "25%", 25],
    [4, 4, "100%", 100],
  ])("%i of %i pages done: bar %s", (donePages, totalPages, width, percent) => {
    const model = benchModel(job("running", [page(1)], { donePages, totalPages }), 1);
    expect(progressBarWidth(model.percent)).toBe(width);
    expect(model.percent).toBe(percent);
  });
});

describe("page field", () => {
  test.each([
    ["3", 3],
    ["  12", 12],
    ["+4", 4],
    ["-2", -2],
    ["7abc", 7],
    ["abc", null],
    ["", null],
    [" x3", null],
  ])("%j reads %s", (text, number) => {
    expect(parsePageNumber(text)).toBe(number);
  });
});

describe("page keys", () => {
  const ctx = (pageIndex: number, pageCount: number) => {
    const goToPage = vi.fn();
    const context: BenchActionContext = {
      model: benchModel(job("done", [page(1)]), 1),
      pageIndex,
      pageCount,
      retryingPage: null,
      hasText: true,
      goToPage,
      copyPage: vi.fn(),
    };
    return { context, goToPage };
  };

  test.each([
    ["ArrowLeft", {}, 2],
    ["ArrowRight", {}, 4],
    ["ArrowRight", { ctrlKey: true }, null],
    ["ArrowLeft", { altKey: true }, null],
    ["PageDown", {}, null],
  ])("%s %j on page 3 goes to %s", (key, modifiers, to) => {
    const action = actionForKey({ key, ctrlKey: false, metaKey: false, altKey: false, ...modifiers });
    if (to === null) {
      expect(action).toBeNull();
      return;
    }
    const { context, goToPage } = ctx(3, 5);
    action!.perform(context);
    expect(goToPage).toHaveBeenCalledWith(to);
  });

  test("the pager buttons are disabled at the ends", () => {
    expect(BENCH_ACTIONS.previousPage.enabled(ctx(1, 5).context)).toBe(false);
    expect(BENCH_ACTIONS.nextPage.enabled(ctx(5, 5).context)).toBe(false);
    expect(BENCH_ACTIONS.nextPage.enabled(ctx(4, 5).context)).toBe(true);
  });

  test.each([
    ["a text area", { tagName: "TEXTAREA" }, true],
    ["an input", { tagName: "INPUT" }, true],
    ["an editable element", { tagName: "DIV", isContentEditable: true }, true],
    ["a button", { tagName: "BUTTON", isContentEditable: false }, false],
    ["the window", null, false],
  ])("%s takes its own keys: %s", (_label, target, typing) => {
    expect(isTypingTarget(target as EventTarget | null)).toBe(typing);
  });
});

describe("bench view across pages", () => {
  const split = { side: 0.3, stacked: 0.7 };
  const shown: BenchView = { tab: "markdown", zoom: 1.5, activeBlock: "l4", split };
  test.each([
    ["tab", "markdown"],
    ["zoom", 1.5],
    ["activeBlock", null],
    ["split", split],
  ] as const)("%s after a page change is %s", (key, value) => {
    expect(viewOnNewPage(shown)[key]).toBe(value);
  });

  test("every key is reset only as its scope says, starting from the defaults", () => {
    const after = viewOnNewPage(shown);
    for (const key of Object.keys(BENCH_VIEW_SCOPE) as (keyof BenchView)[]) {
      expect(after[key]).toBe(BENCH_VIEW_SCOPE[key] === "page" ? defaultBenchView()[key] : shown[key]);
    }
  });
});

describe("bench view changes", () => {
  const run = (actions: BenchViewAction[], from: BenchViewState = initialBenchView(1)) => actions.reduce(benchViewReducer, from);

  test("a highlight belongs to its page: it neither moves to the next page nor comes back with the first", () => {
    const highlighted = run([{ type: "activeBlock", page: 1, id: "l2" }]);
    expect(benchViewOn(highlighted, 1).activeBlock).toBe("l2");
    expect(benchViewOn(highlighted, 2).activeBlock).toBeNull();
    const back = run([{ type: "pageShown", page: 2 }], highlighted);
    expect(benchViewOn(back, 1).activeBlock).toBeNull();
  });

  test("a change made on a new page keeps the job's keys and drops the old page's highlight", () => {
    const state = run([
      { type: "tab", page: 1, tab: "markdown" },
      { type: "zoomStep", page: 1, direction: 1 },
      { type: "split", page: 1, arrangement: "side", share: 0.3 },
      { type: "activeBlock", page: 1, id: "l2" },
      { type: "zoomStep", page: 2, direction: 1 },
    ]);
    expect(state.page).toBe(2);
    expect(state.view).toEqual({ tab: "markdown", zoom: 1.2, activeBlock: null, split: { ...defaultBenchView().split, side: 0.3 } });
    expect(run([{ type: "fitWidth", page: 2 }], state).view.zoom).toBe(1);
  });

  test.each<[string, BenchViewAction]>([
    ["the same highlight", { type: "activeBlock", page: 1, id: "l2" }],
    ["the same split", { type: "split", page: 1, arrangement: "side", share: defaultBenchView().split.side }],
    ["the same page shown", { type: "pageShown", page: 1 }],
  ])("%s leaves the state as it is, so nothing is drawn again", (_label, action) => {
    const state = run([{ type: "activeBlock", page: 1, id: "l2" }]);
    expect(benchViewReducer(state, action)).toBe(state);
  });
});

describe("page edits", () => {
  const run = (actions: PageEditsAction[], from: PageEdits = NO_EDITS) => actions.reduce(pageEditsReducer, from);

  test.each<[string, PageEditsAction[], string | null, boolean]>([
    ["a stored save of the typed text", [{ type: "typed", text: "ཀ" }, { type: "saveStarted" }, { type: "saveAnswered", text: "ཀ", stored: true }], null, false],
    ["a stored save of an older text", [{ type: "typed", text: "ཀ" }, { type: "saveStarted" }, { type: "typed", text: "ཀཁ" }, { type: "saveAnswered", text: "ཀ", stored: true }], "ཀཁ", false],
    ["a refused save", [{ type: "typed", text: "ཀ" }, { type: "saveStarted" }, { type: "saveAnswered", text: "ཀ", stored: false }], "ཀ", false],
    ["a save on its way", [{ type: "typed", text: "ཀ" }, { type: "saveStarted" }], "ཀ", true],
    ["discarded edits", [{ type: "typed", text: "ཀ" }, { type: "blocksUnsaved", unsaved: true }, { type: "discarded" }], null, false],
  ])("%s: typed %j, saving %j", (_label, actions, typed, saving) => {
    const edits = run(actions);
    expect(edits.typed).toBe(typed);
    expect(edits.saving).toBe(saving);
    expect(hasUnsavedEdits(edits)).toBe(typed !== null || edits.blocksUnsaved);
  });

  test("an open block editor alone counts as unsaved; reporting it twice changes nothing", () => {
    const open = run([{ type: "blocksUnsaved", unsaved: true }]);
    expect(hasUnsavedEdits(open)).toBe(true);
    expect(pageEditsReducer(open, { type: "blocksUnsaved", unsaved: true })).toBe(open);
  });

  test("the field shows the typed text, even an empty one, and the page's text otherwise", () => {
    expect(shownPageText(NO_EDITS, "ཀ")).toBe("ཀ");
    expect(shownPageText(run([{ type: "typed", text: "" }]), "ཀ")).toBe("");
  });
});
