/**
 * What a book's edited table of contents loses when a file leaves it (taken out of the book, or its
 * job deleted), and what points at pages the book no longer has: the texts of the questions asked
 * before such a change, and before an export that would leave entries out.
 *
 * Entries point at pages numbered across the book (`pageNumber`); a file holds the pages from its
 * `startPage` to its `endPage`. The back end drops the entries into a file that leaves and moves the
 * later ones back with their pages, so those entries are what the question names. An automatic table
 * of contents is made from the pages again and loses nothing the user made.
 */
import type { BookFileEntry, BookSummary, TocNode } from "../api/types";

/** The entries of the book's edited table of contents that point into the file's pages. */
export function tocEntriesInFile(book: Pick<BookSummary, "toc">, file: Pick<BookFileEntry, "startPage" | "endPage">): TocNode[] {
  const { startPage, endPage } = file;
  if (!book.toc || startPage === undefined || endPage === undefined) return [];
  return book.toc.filter((entry) => entry.pageNumber >= startPage && entry.pageNumber <= endPage);
}

/** How many entries are named before the rest are only counted. */
const NAMED_ENTRIES = 5;

/** "「第一品」（第 3 页）、「第二品」（第 9 页）", the first five, then "等 8 条". */
export function entryList(entries: readonly TocNode[]): string {
  const named = entries.slice(0, NAMED_ENTRIES).map((entry) => `「${entry.title.trim()}」（第 ${entry.pageNumber} 页）`);
  const rest = entries.length > NAMED_ENTRIES ? `等 ${entries.length} 条` : "";
  return named.join("、") + rest;
}

/** The question before a file is taken out of a book, or null when its table of contents loses nothing. */
export function detachQuestion(book: Pick<BookSummary, "title" | "toc">, file: Pick<BookFileEntry, "fileName" | "startPage" | "endPage">): string | null {
  const lost = tocEntriesInFile(book, file);
  if (lost.length === 0) return null;
  return `把「${file.fileName}」移出书「${book.title}」？\n目录中指向它的 ${lost.length} 条会一起删去：${entryList(lost)}。`;
}

/**
 * The question before a job is deleted: its name, and for every book that holds it, that the book
 * loses the file and which entries of its table of contents go with it.
 */
export function jobDeletionQuestion(jobId: string, jobName: string, books: readonly BookSummary[]): string {
  const lines = [`删除「${jobName}」及其所有结果？`];
  const holders = books.filter((book) => book.files.some((file) => file.jobId === jobId));
  if (holders.length > 0) {
    lines.push(`它在 ${holders.length} 本书中，会从书中移出：`);
    for (const book of holders) {
      const lost = book.files.filter((file) => file.jobId === jobId).flatMap((file) => tocEntriesInFile(book, file));
      lines.push(
        lost.length === 0
          ? `· 《${book.title}》：目录不受影响`
          : `· 《${book.title}》：目录会失去 ${lost.length} 条：${entryList(lost)}`,
      );
    }
  }
  return lines.join("\n");
}

/** The last page a book's files number (numbering stops at a missing file or one without pages). */
export function lastBookPage(book: Pick<BookSummary, "files">): number {
  let last = 0;
  for (const file of book.files) if (file.endPage !== undefined) last = Math.max(last, file.endPage);
  return last;
}

/** The entries of a table of contents that point past the book's last page. */
export function danglingTocEntries(toc: readonly TocNode[] | null | undefined, lastPage: number): TocNode[] {
  return (toc ?? []).filter((entry) => entry.pageNumber > lastPage);
}

/** The question before an export whose table of contents points at pages the book does not have. */
export function danglingExportQuestion(dangling: readonly TocNode[], lastPage: number): string | null {
  if (dangling.length === 0) return null;
  return (
    `目录中有 ${dangling.length} 条指向书里没有的页（全书共 ${lastPage} 页）：${entryList(dangling)}。\n` +
    "导出的文件里不会有这些条目。仍要导出吗？取消后可在「目录」里改页码或删去它们。"
  );
}
