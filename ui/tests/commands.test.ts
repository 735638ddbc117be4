import { afterEach, describe, expect, test } from "vitest";
import * as commands from "../src/api/commands";
import { COMMAND_NAMES } from "../src/api/commands";
import { setBridgeAdapter } from "../src/bridge/bridge";
import { BridgeError } from "../src/bridge/errors";
import type { BridgeRequest } from "../src/bridge/protocol";
import { recordingAdapter } from "./fakeAdapter";

afterEach(() => setBridgeAdapter(undefined));

const toc = [{ title: "དང་པོ།", level: 1, pageNumber: 3 }];

// Each wrapper call with the command name and the exact argument object it must send.
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["appInfo", () => commands.appInfo(), "app_info", {}],
  ["setLocale", () => commands.setLocale("bo"), "set_locale", { locale: "bo" }],
  ["setMaxPages number", () => commands.setMaxPages(40), "set_max_pages", { maxPages: 40 }],
  ["setMaxPages null", () => commands.setMaxPages(null), "set_max_pages", { maxPages: null }],
  ["setEngineMode", () => commands.setEngineMode("local"), "set_engine_mode", { mode: "local" }],
  ["setDataDir", () => commands.setDataDir("/data/kelpa"), "set_data_dir", { path: "/data/kelpa" }],
  ["resetDataDir", () => commands.resetDataDir(), "reset_data_dir", {}],
  ["enginePing", () => commands.enginePing(), "engine_ping", {}],
  ["engineStatus", () => commands.engineStatus(), "engine_status", {}],
  ["engineCall", () => commands.engineCall("ocr.page", { path: "/p.jpg" }), "engine_call", { method: "ocr.page", params: { path: "/p.jpg" } }],
  ["checkUpdate", () => commands.checkUpdate(), "check_update", {}],
  ["installUpdate", () => commands.installUpdate(), "install_update", {}],
  ["cancelUpdate", () => commands.cancelUpdate(), "cancel_update", {}],
  ["submitJob default mode", () => commands.submitJob("/in/a.pdf"), "submit_job", { args: { path: "/in/a.pdf", name: null, mode: "tibetan" } }],
  ["submitJob books", () => commands.submitJob("/in/b.pdf", "books"), "submit_job", { args: { path: "/in/b.pdf", name: null, mode: "books" } }],
  ["listJobs", () => commands.listJobs(), "list_jobs", {}],
  ["getJob", () => commands.getJob("job_1"), "get_job", { id: "job_1" }],
  ["cancelJob", () => commands.cancelJob("job_1"), "cancel_job", { id: "job_1" }],
  ["retryJob", () => commands.retryJob("job_1"), "retry_job", { id: "job_1" }],
  ["retryPage", () => commands.retryPage("job_1", 2), "retry_page", { id: "job_1", index: 2 }],
  ["deleteJob", () => commands.deleteJob("job_1"), "delete_job", { id: "job_1" }],
  ["saveJobText", () => commands.saveJobText("job_1", "ཀ"), "save_job_text", { id: "job_1", text: "ཀ" }],
  ["savePageText", () => commands.savePageText("job_1", 3, "ཀ"), "save_page_text", { id: "job_1", page: 3, text: "ཀ" }],
  ["saveBlock", () => commands.saveBlock("job_1", 3, "l2", "ཁ"), "save_block", { id: "job_1", page: 3, block: "l2", text: "ཁ" }],
  ["pageImage", () => commands.pageImage("job_1", 1), "page_image", { id: "job_1", index: 1 }],
  ["pagePath", () => commands.pagePath("job_1", 1), "page_path", { id: "job_1", index: 1 }],
  ["exportJob", () => commands.exportJob("job_1", "docx", "/out/a.docx"), "export_job", { args: { id: "job_1", format: "docx", path: "/out/a.docx" } }],
  ["exportJobEbook untitled", () => commands.exportJobEbook("job_1", "epub", "/out/a.epub"), "export_job_ebook", { args: { id: "job_1", format: "epub", path: "/out/a.epub", title: null } }],
  ["exportJobEbook titled", () => commands.exportJobEbook("job_1", "epub", "/out/a.epub", "དཔེ"), "export_job_ebook", { args: { id: "job_1", format: "epub", path: "/out/a.epub", title: "དཔེ" } }],
  ["pechaFont", () => commands.pechaFont(), "pecha_font", {}],
  ["saveAndOpenHtml", () => commands.saveAndOpenHtml("/out/p-pecha.html", "<html></html>"), "save_and_open_html", { path: "/out/p-pecha.html", html: "<html></html>" }],
  ["listBooks", () => commands.listBooks(), "list_books", { includeArchived: true }],
  ["getBook", () => commands.getBook("book_1"), "get_book", { id: "book_1" }],
  ["createBook", () => commands.createBook("ཆོས", "books"), "create_book", { title: "ཆོས", mode: "books" }],
  ["renameBook", () => commands.renameBook("book_1", "新"), "rename_book", { id: "book_1", title: "新" }],
  [
    "updateBookCatalog with language",
    () => commands.updateBookCatalog("book_1", { author: "a", publisher: "", publishedAt: "1990", language: "bo" }),
    "update_book_catalog",
    { args: { id: "book_1", author: "a", publisher: "", publishedAt: "1990", language: "bo" } },
  ],
  [
    "updateBookCatalog without language",
    () => commands.updateBookCatalog("book_1", { author: "a", publisher: "p", publishedAt: "", language: "" }),
    "update_book_catalog",
    { args: { id: "book_1", author: "a", publisher: "p", publishedAt: "" } },
  ],
  ["saveBookToc list", () => commands.saveBookToc("book_1", toc), "save_book_toc", { id: "book_1", toc }],
  ["saveBookToc automatic", () => commands.saveBookToc("book_1", null), "save_book_toc", { id: "book_1", toc: null }],
  ["setBookCover", () => commands.setBookCover("book_1", "/c.png"), "set_book_cover", { id: "book_1", path: "/c.png" }],
  ["clearBookCover", () => commands.clearBookCover("book_1"), "clear_book_cover", { id: "book_1" }],
  ["bookCover", () => commands.bookCover("book_1"), "book_cover", { id: "book_1" }],
  ["previewBook", () => commands.previewBook("book_1"), "preview_book", { id: "book_1" }],
  ["reviewBook", () => commands.reviewBook("book_1"), "review_book", { id: "book_1" }],
  ["archiveBook", () => commands.archiveBook("book_1", false), "archive_book", { id: "book_1", archived: false }],
  ["deleteBook", () => commands.deleteBook("book_1"), "delete_book", { id: "book_1" }],
  ["attachJobs", () => commands.attachJobs("book_1", ["job_1"]), "attach_jobs", { id: "book_1", jobIds: ["job_1"] }],
  ["detachBookJob", () => commands.detachBookJob("book_1", "job_1"), "detach_book_job", { id: "book_1", jobId: "job_1" }],
  ["reorderBook", () => commands.reorderBook("book_1", ["job_2", "job_1"]), "reorder_book", { id: "book_1", jobIds: ["job_2", "job_1"] }],
  ["exportBook default", () => commands.exportBook("book_1", "md", "/b.md"), "export_book", { args: { id: "book_1", format: "md", path: "/b.md", partial: false } }],
  ["exportBook partial", () => commands.exportBook("book_1", "md", "/b.md", true), "export_book", { args: { id: "book_1", format: "md", path: "/b.md", partial: true } }],
];

describe("command wrappers", () => {
  test.each(cases)("%s sends its exact name and arguments", async (_label, run, cmd, args) => {
    const host = recordingAdapter();
    setBridgeAdapter(host.adapter);
    await run();
    expect(host.requests).toEqual([{ kind: "invoke", cmd, args } satisfies BridgeRequest]);
  });

  test("every command of the dispatcher has a wrapper, and no wrapper sends another name", () => {
    expect(new Set(COMMAND_NAMES).size).toBe(45);
    expect(new Set(cases.map(([, , cmd]) => cmd))).toEqual(new Set(COMMAND_NAMES));
  });

  test("submit_job sends a null name and only the two modes, whatever the caller passes", async () => {
    const host = recordingAdapter();
    setBridgeAdapter(host.adapter);
    await commands.submitJob("/x.png", "paddle" as never);
    expect(host.requests[0]).toMatchObject({ args: { args: { name: null, mode: "tibetan" } } });
  });

  test("answers and the back end's error text pass through unchanged", async () => {
    const record = { id: "job_1", pages: [] };
    const answers = recordingAdapter((request) => {
      if (request.kind === "invoke" && request.cmd === "get_job") {
        if ((request.args as { id: string }).id === "job_missing") throw new BridgeError("任务不存在");
        return record;
      }
      return null;
    });
    setBridgeAdapter(answers.adapter);
    await expect(commands.getJob("job_1")).resolves.toBe(record);
    await expect(commands.getJob("job_missing")).rejects.toThrow(new BridgeError("任务不存在"));
  });
});
