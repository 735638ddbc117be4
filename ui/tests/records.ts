import type { JobRecord, PageResult } from "../src/api/types";

/**
 * A job record with what a test does not look at filled in: a done PDF job of the book entry whose
 * counts follow its pages. `extra` sets the rest.
 */
export function jobRecord(pages: PageResult[], extra: Partial<JobRecord> = {}): JobRecord {
  return {
    id: "job_1",
    owner: "local",
    name: "job.pdf",
    kind: "pdf",
    mode: "books",
    state: "done",
    createdAt: "",
    updatedAt: "",
    totalPages: pages.length,
    donePages: pages.filter((p) => p.state === "done").length,
    pages,
    text: "",
    expiresAt: 0,
    ...extra,
  };
}
