import { describe, expect, test } from "vitest";
import type { JobState, JobSummary } from "../src/api/types";
import {
  anyActive,
  createdAtText,
  historySlice,
  matchJobs,
  progressPercent,
  rangeText,
  rowActions,
  warnedPagesText,
} from "../src/views/history/historyModel";
import { inTimeZone } from "./timeZone";
import { UNMEASURED_HEIGHT, virtualRange } from "../src/hooks/useVirtualRows";
import { nameParts } from "../src/views/history/historyModel";

const job = (name: string, state: JobState = "done"): Pick<JobSummary, "name" | "state"> => ({ name, state });
const jobs = (count: number) => Array.from({ length: count }, (_, i) => job(`scan-${i + 1}.png`));

describe("paging", () => {
  test.each([
    // jobs, page size, page asked for: shown page, page count, first and last position, rows
    [31, 15, 1, 1, 3, 1, 15, 15],
    [31, 15, 3, 3, 3, 31, 31, 1],
    [31, 15, 9, 3, 3, 31, 31, 1],
    [30, 15, 3, 2, 2, 16, 30, 15],
    [31, 50, 2, 1, 1, 1, 31, 31],
    [120, Number.POSITIVE_INFINITY, 1, 1, 1, 1, 120, 120],
    [0, 15, 4, 1, 1, 1, 0, 0],
  ])("%i jobs, %i a page, page %i asked: page %i of %i, rows %i to %i", (count, size, asked, shown, pages, from, to, rows) => {
    const slice = historySlice(jobs(count), "", asked, size);
    expect([slice.shownPage, slice.pageCount, slice.from, slice.to, slice.rows.length]).toEqual([shown, pages, from, to, rows]);
  });

  test("the rows of a page keep the list's order", () => {
    const slice = historySlice(jobs(31), "", 2, 15);
    expect(slice.rows.map((row) => row.name)).toEqual(jobs(31).slice(15, 30).map((row) => row.name));
  });

  test("the third of three pages reads with an en dash", () => {
    const { from, to, matches } = historySlice(jobs(31), "", 3, 15);
    expect(rangeText(from, to, matches.length)).toBe("第 31–31 条，共 31 条");
  });

  test("deleting the only job of the last page shows the page before it", () => {
    const list = jobs(31);
    expect(historySlice(list.slice(0, 30), "", historySlice(list, "", 3, 15).shownPage, 15).shownPage).toBe(2);
  });
});

describe("search", () => {
  const list = [job("Dpe-Cha.PDF"), job("book.png"), job("dpe-2.pdf"), job("卷一.pdf")];

  test.each([
    ["", ["Dpe-Cha.PDF", "book.png", "dpe-2.pdf", "卷一.pdf"]],
    ["   ", ["Dpe-Cha.PDF", "book.png", "dpe-2.pdf", "卷一.pdf"]],
    ["  DPE ", ["Dpe-Cha.PDF", "dpe-2.pdf"]],
    [".pdf", ["Dpe-Cha.PDF", "dpe-2.pdf", "卷一.pdf"]],
    ["卷", ["卷一.pdf"]],
    ["cha pdf", []],
  ])("%j matches %j", (query, names) => {
    expect(matchJobs(list, query).map((row) => row.name)).toEqual(names);
  });

  test("a search that matches nothing counts 0 and still has one page", () => {
    const slice = historySlice(list, "nothing", 3, 15);
    expect([slice.matches.length, slice.pageCount, slice.shownPage, slice.rows]).toEqual([0, 1, 1, []]);
  });
});

describe("rows", () => {
  test.each([
    ["queued", true, false, false],
    ["running", true, false, true],
    ["done", false, true, false],
    ["failed", false, true, false],
    ["cancelled", false, true, false],
  ] as const)("a %s job: cancel %s, retry %s, delete disabled %s", (state, cancel, retry, deleteDisabled) => {
    expect(rowActions(state)).toEqual({ cancel, retry, deleteDisabled });
  });

  test.each([
    [[job("a", "done"), job("b", "failed")], false],
    [[job("a", "done"), job("b", "queued")], true],
    [[job("a", "running")], true],
    [[], false],
  ])("polling while some job is queued or running: %j → %s", (list, active) => {
    expect(anyActive(list)).toBe(active);
  });

  describe("creation times in this computer's local time", () => {
    test.each([
      ["UTC", "2024-05-01T08:30:00Z", "2024-05-01 08:30:00"],
      ["Asia/Shanghai", "2024-05-01T08:30:00Z", "2024-05-01 16:30:00"],
      // The day, month and year follow the zone too.
      ["Asia/Shanghai", "2024-12-31T20:00:05Z", "2025-01-01 04:00:05"],
      ["America/New_York", "2024-03-01T02:30:00Z", "2024-02-29 21:30:00"],
      // Texts that are no stored time are shown as they came, made readable.
      ["Asia/Shanghai", "2024-05-01T08:30:00", "2024-05-01 08:30:00"],
      ["Asia/Shanghai", "", ""],
    ])("in %s, %j is shown as %j", (tz, stored, shown) => {
      inTimeZone(tz, () => expect(createdAtText(stored)).toBe(shown));
    });
  });

  test.each([
    [0, 0],
    [0.6, 60],
    [0.333, 33],
    [0.995, 100],
    [1.4, 100],
    [-0.2, 0],
    [Number.NaN, 0],
  ])("progress %d fills %d per cent", (progress, percent) => {
    expect(progressPercent(progress)).toBe(percent);
  });
});

describe("the rows drawn of a long list", () => {
  test.each([
    // rows, row height, scrolled, viewport, overscan: first drawn, one past the last
    [10_000, 50, 0, 500, 5, 0, 15],
    [10_000, 50, 1000, 500, 5, 15, 35],
    [10_000, 50, 1025, 500, 0, 20, 31],
    [10_000, 50, 499_500, 500, 5, 9985, 10_000],
    // Scrolled past the end of a list that shrank: its last rows.
    [10, 50, 80_000, 200, 2, 4, 10],
    [0, 50, 300, 500, 5, 0, 0],
    // Not measured yet: a tall viewport is assumed.
    [10_000, 50, 0, 0, 0, 0, UNMEASURED_HEIGHT / 50],
  ])("%i rows of %i px, %i px down a %i px viewport, %i around: %i to %i", (count, height, top, viewport, overscan, start, end) => {
    const range = virtualRange(count, height, top, viewport, overscan);
    expect([range.start, range.end]).toEqual([start, end]);
    expect(range.before + (range.end - range.start) * height + range.after).toBe(count * height);
  });
});

describe("names cut for the table", () => {
  test.each([
    ["scan-01.png", "scan-01.png", ""],
    ["vol-00042-scan.pdf", "vol-00042-scan.pdf", ""],
    ["TCCG-001-vol-00042.pdf", "TCCG-001-v", "ol-00042.pdf"],
    ["TCCG-001-collection-vol-00042.pdf", "TCCG-001-collection-v", "ol-00042.pdf"],
    // Twelve graphemes at the end: a stack with its vowel sign is one.
    ["བཀའ་འགྱུར་སྡེ་དགེ་པར་མ་པོད་དང་པོ་ཀ.pdf", "བཀའ་འགྱུར་སྡེ་དགེ་པར་མ་པོ", "ད་དང་པོ་ཀ.pdf"],
  ])("%s: head %j, tail %j", (name, head, tail) => {
    expect(nameParts(name)).toEqual({ head, tail });
    expect(nameParts(name).head + nameParts(name).tail).toBe(name);
  });
});

describe("pages the engine read suspiciously", () => {
  test.each([
    [undefined, null],
    [0, null],
    [1, "1 页存疑"],
    [12, "12 页存疑"],
    [-1, null],
    [1.5, null],
  ])("%j warned pages: %j", (warnedPages, text) => {
    expect(warnedPagesText({ warnedPages })).toBe(text);
  });
});
