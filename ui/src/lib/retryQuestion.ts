/**
 * Pages corrected by hand and what a retry of their job would do to them. The back end marks a page
 * `edited` when its text was changed by hand; a retry recognises every page again when all are done,
 * else the pages that are not done, and the recognised text replaces the typed one. Before that the
 * user is asked, and may keep the corrected pages.
 */
import type { JobRecord, PageResult } from "../api/types";
import type { ChoiceQuestion } from "../hooks/useChoice";

/** How a view asks a question with several answers (`useChoice`). */
export type AskChoice = <Id extends string>(question: ChoiceQuestion<Id>) => Promise<Id | null>;

/** The pages a retry of the whole job would recognise again, by index. */
export function pagesRetried(job: Pick<JobRecord, "pages">): number[] {
  const allDone = job.pages.length > 0 && job.pages.every((page) => page.state === "done");
  return job.pages.filter((page) => allDone || page.state !== "done").map((page) => page.index);
}

/** The corrected pages a retry of the whole job would recognise again, by index. */
export function correctedPagesAtRisk(job: Pick<JobRecord, "pages">): number[] {
  const retried = new Set(pagesRetried(job));
  return job.pages.filter((page) => page.edited === true && retried.has(page.index)).map((page) => page.index);
}

/** "第 2、5、7 页", the first eight, then "等 12 页". */
export function pageList(indexes: readonly number[]): string {
  const shown = indexes.slice(0, 8).join("、");
  return indexes.length > 8 ? `第 ${shown} 等 ${indexes.length} 页` : `第 ${shown} 页`;
}

export type RetryChoice = "keep" | "all" | "cancel";

/** The question before a retry that would recognise corrected pages again; null when none would be. */
export function retryQuestion(job: Pick<JobRecord, "name" | "pages">): ChoiceQuestion<RetryChoice> | null {
  const atRisk = correctedPagesAtRisk(job);
  if (atRisk.length === 0) return null;
  return {
    title: "重试会重新识别手工校对过的页",
    message:
      `「${job.name}」有 ${atRisk.length} 页是手工校对过的（${pageList(atRisk)}）。\n` +
      "全部重新识别会用新的识别结果替换这些页上改过的文字。",
    choices: [
      { id: "keep", label: `保留 ${atRisk.length} 页校对，只识别其余页`, tone: "primary" },
      { id: "all", label: `全部重新识别（替换 ${atRisk.length} 页校对）`, tone: "danger" },
      { id: "cancel", label: "取消" },
    ],
  };
}

/** The question before one page is recognised again, or null when its text was not corrected by hand. */
export function pageRetryQuestion(page: Pick<PageResult, "index" | "edited">): string | null {
  if (page.edited !== true) return null;
  return `第 ${page.index} 页是手工校对过的。重新识别会用新的识别结果替换这一页上改过的文字。仍要重试本页吗？`;
}

/**
 * Decides a retry of the whole job: asks first when it would recognise corrected pages again.
 * Answers whether to keep the corrected pages (false when nothing is at risk), or null when the user
 * declined and nothing is to be retried.
 */
export async function keepCorrectedPages(job: Pick<JobRecord, "name" | "pages">, ask: AskChoice): Promise<boolean | null> {
  const question = retryQuestion(job);
  if (!question) return false;
  const answer = await ask(question);
  return answer === "keep" ? true : answer === "all" ? false : null;
}

/** The toast of a retry that was sent. */
export function retriedToast(keepEdited: boolean): string {
  return keepEdited ? "已重新排队，手工校对的页保留" : "已重新排队";
}
