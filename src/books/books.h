#pragma once

// The book library: books made of recognition jobs, each kept in memory in the
// `BookStore` and mirrored into `<books folder>/<book id>/book.json`.
//
// Locking: the store has one mutex over its map. A change of a book is made
// under it and `book.json` is written before it is released, so book changes
// and their writes happen one at a time. When both stores are needed the book
// store's mutex is taken first; the job store's mutex is taken only inside
// `list_job_summaries`, and nothing here takes the book mutex while holding the
// job store's. No lock is held across an engine call.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "jobs/job_record.h"
#include "jobs/jobs.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelpa {

class Sidecar;
struct ExportFile;

// ---------------------------------------------------------------------------
// Records

// One entry of an edited table of contents.
struct TocNode {
    std::string title;
    uint32_t level { 0 };
    uint32_t page_number { 0 }; // counted from 1 over all files of the book

    bool operator==(const TocNode&) const = default;
};

// One book as stored in `book.json`; absent optional values are left out of the file.
struct BookRecord {
    std::string id;
    std::string title;
    OcrMode mode { OcrMode::Tibetan };
    std::string created_at;
    std::string updated_at;
    std::vector<std::string> job_ids; // member jobs in book order
    uint32_t version { 0 };
    std::optional<std::string> archived_at;
    std::optional<std::string> author;
    std::optional<std::string> publisher;
    std::optional<std::string> published_at;
    std::optional<std::string> language;
    std::optional<std::string> cover; // "cover.jpg" or "cover.png"
    std::optional<std::vector<TocNode>> toc; // none: the automatic table of contents

    bool operator==(const BookRecord&) const = default;
};

inline constexpr std::string_view cover_jpg_name = "cover.jpg";
inline constexpr std::string_view cover_png_name = "cover.png";

// The text of `book.json`: pretty, two-space indent, fields in declaration
// order, absent values left out, no final newline.
std::string book_record_to_json(const BookRecord& record);
// Strict reader of `book.json` (duplicate keys, wrong types and trailing text
// refused; unknown keys skipped; "paddle" reads as books). A cover name other
// than "cover.jpg" or "cover.png" reads as no cover, so that a tampered record
// cannot name another file. The message is for logs and tests only.
Result<BookRecord> book_record_from_json(std::string_view bytes);
BookRecord clone_book_record(const BookRecord& record);

// The free JSON value form of table-of-contents entries (keys sorted).
Json toc_node_to_value(const TocNode& node);
Json toc_list_value(const std::vector<TocNode>& nodes);

// "book_" followed by at least one ASCII letter or digit: the folder names that
// loading looks into.
bool is_book_id(std::string_view text);
// The form of ids the program makes: "book_" and 32 lowercase hex digits.
bool is_book_record_id(std::string_view text);
std::string new_book_id();

// ---------------------------------------------------------------------------
// Errors

struct BookError {
    enum class Kind { NotFound, Invalid, Storage };
    Kind kind { Kind::NotFound };
    std::string detail; // the whole message for Invalid, the reason for Storage

    // "书籍不存在", the message itself, or "存储错误：{}".
    std::string text() const;

    static BookError not_found() { return { Kind::NotFound, {} }; }
    static BookError invalid(std::string message) { return { Kind::Invalid, std::move(message) }; }
    static BookError storage(std::string reason) { return { Kind::Storage, std::move(reason) }; }

    bool operator==(const BookError&) const = default;
};

// ---------------------------------------------------------------------------
// Store

using BookMap = std::unordered_map<std::string, BookRecord>;

// The book library holds jobs by id: a removed job leaves every book that lists
// it (`remove_job_from_books`).
class BookStore final : public JobReferences {
public:
    // A store over `root` holding `records` (every key equal to its record's id).
    explicit BookStore(fs::path root, BookMap records = {})
        : m_root(std::move(root))
        , m_records(std::move(records))
    {
    }
    BookStore(const BookStore&) = delete;
    BookStore& operator=(const BookStore&) = delete;

    // The books folder, `<data dir>/books`.
    const fs::path& root() const { return m_root; }
    fs::path book_folder(std::string_view id) const { return m_root / std::string(id); }

    // Runs `f(BookMap&)` with the store's mutex held and answers what `f` answers.
    // Nothing may keep a reference into the map after `f` returns (hand out
    // clones). `f` may read the job list (book lock first), never the other way.
    template<class F>
    decltype(auto) with_records(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_records);
    }

    Result<void> forget_job(std::string_view job_id, const JobPageCounts& pages = {}) override;

private:
    fs::path m_root;
    std::mutex m_mutex;
    BookMap m_records;
};

// Creates the books folder and loads every readable book in it. A book that
// cannot be loaded (its `book.json` no regular file, unreadable, no valid record,
// its id not of the program's form or not its folder's name, or its title blank)
// is skipped with WARN "跳过损坏的书籍索引" naming the reason (`error`), and its
// folder is set aside with the extension "corrupt", as a job folder is. Fails
// (Storage) only when the folder cannot be created or listed.
Result<std::shared_ptr<BookStore>, BookError> load_book_library(const fs::path& books_dir);

// Writes `<root>/<id>/book.json` through ".book-<id>.tmp" (synced, then renamed),
// creating the folder when needed. Takes no lock: callers changing a book in the
// map hold the store's mutex around it.
Result<void, BookError> save_book(const BookStore& store, const BookRecord& record);

// Marks a book as changed: `version` + 1 (0 gives 2, wrapping at 32 bits) and a
// fresh `updatedAt`.
void touch_book(BookRecord& record);

// Ids of the books that hold `job_id` (archived ones included), in map order.
// The caller holds the store's mutex.
std::vector<std::string> books_holding_job(const BookMap& records, std::string_view job_id);

// Takes a deleted job out of every book: one scan under the mutex, then one
// locked update and save per book. Stops at the first failure (a book deleted in
// the meantime, or a failed write). Never called with the job store's mutex held.
// With the page counts of the jobs before the deletion, each book's edited table
// of contents follows its pages (`move_toc_with_pages`).
Result<void, BookError> remove_job_from_books(BookStore& store, std::string_view job_id,
    const JobPageCounts& pages = {});

// An edited table of contents after the book's members went from `before` to
// `after` (a file moved, taken out, or its job deleted): every entry points at
// the same page of the same file as before, so an entry into a file that left
// the book is dropped and the others move with their file. Pages are numbered
// as the summaries number them, through the files until the first one whose
// page count `pages` does not know or that has no pages; an entry past that
// point, or past the book's last page, stays as it was.
std::vector<TocNode> move_toc_with_pages(const std::vector<TocNode>& toc, const std::vector<std::string>& before,
    const std::vector<std::string>& after, const JobPageCounts& pages);

// ---------------------------------------------------------------------------
// Summaries

struct BookFileEntry {
    std::string job_id;
    uint32_t order { 0 };
    std::string file_name;
    OcrMode mode { OcrMode::Tibetan };
    std::string status; // the job's state word, or "missing"
    uint32_t progress { 0 };
    uint32_t done_pages { 0 };
    uint32_t page_count { 0 };
    std::optional<uint32_t> start_page;
    std::optional<uint32_t> end_page;
    std::optional<std::string> error;

    bool operator==(const BookFileEntry&) const = default;
};

struct BookSummary {
    std::string id;
    std::string title;
    OcrMode mode { OcrMode::Tibetan };
    std::string status; // empty, processing, queued, partial, failed, cancelled, completed
    uint32_t progress { 0 };
    uint64_t file_count { 0 };
    uint32_t page_count { 0 };
    uint32_t done_pages { 0 };
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> archived_at;
    std::optional<std::string> author;
    std::optional<std::string> publisher;
    std::optional<std::string> published_at;
    std::optional<std::string> language;
    std::optional<std::string> cover;
    std::optional<std::vector<TocNode>> toc;
    std::vector<BookFileEntry> files;
};

std::vector<BookFileEntry> book_file_entries(const BookRecord& record, const std::vector<JobSummary>& jobs);
BookSummary book_summary(const BookRecord& record, const std::vector<JobSummary>& jobs);
// The summary of one book, built under the book mutex from a fresh job list.
Result<BookSummary, BookError> load_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);

// Compact answer JSON of a summary (keys in declaration order, absent values left out).
std::string book_summary_to_json(const BookSummary& summary);
void write_book_summary(JsonWriter& writer, const BookSummary& summary);

// ---------------------------------------------------------------------------
// Book pages, preview and review
//
// A book's content as JSON values: the file items of its member jobs
// (`book_file_items` in export.h), which are also what the engine receives as
// "files" of "export.book".

// The most entries an automatic table of contents holds, and the longest title.
inline constexpr size_t auto_toc_limit = 200;
inline constexpr size_t toc_title_limit = 240;

// The member jobs of book `id` in member order, each a copy loaded with
// `load_job`. A member that does not load (deleted, another profile's) is left
// out without a word. The book mutex is held only to copy the record; the two
// store mutexes are never held together. Fails only with NotFound.
Result<std::vector<JobRecord>, BookError> load_book_jobs(BookStore& books, JobStore& jobs, std::string_view id,
    std::string_view owner);

// Every page of the file items numbered from 1 across the book:
// {"fileName", "jobId", "pageIndex", "pageNumber", "text"}, and "warnings" when the
// engine warned about the page's reading.
Json flatten_book_pages(const Json& file_items);

// A heading block (kind exactly "heading", text not blank) as an entry of the
// automatic table of contents: the trimmed text cut to 240 characters, the
// block's non-negative integer level (low 32 bits, no range check) or 1.
std::optional<TocNode> auto_toc_entry(uint32_t page_number, const Json& block);
// The first 200 headings of the book's page blocks, in page and block order.
std::vector<TocNode> collect_auto_toc(const Json& file_items);

// {"completedPages", "pages", "sampled", "title", "totalPages"}: at most three
// text pages (first, middle, last) and the counts.
Json build_book_preview(const BookRecord& record, const Json& file_items);
// {"candidates", "review", "title", "toc", "tocSource"}: the table of contents in
// use (edited or automatic), the automatic headings, and the blank pages to check.
Json build_book_review(const BookRecord& record, const Json& file_items);

// ---------------------------------------------------------------------------
// Command arguments

// The `args` record of `update_book_catalog`.
struct BookCatalogArgs {
    std::string id;
    std::optional<std::string> author;
    std::optional<std::string> publisher;
    std::optional<std::string> published_at;
    std::optional<std::string> language;
};

// Reads `args`: an object with the string `id` and the optional keys `author`,
// `publisher`, `publishedAt`, `language` (string or null; missing means none).
// Other keys are ignored. The error names the key and what was wrong.
Result<BookCatalogArgs> read_book_catalog_args(const Json& value);

// Reads the `toc` argument of `save_book_toc`: null gives none (automatic), an
// array gives its entries, each an object with the string `title` and the
// integers `level` and `pageNumber` (0 to 4294967295); other keys are ignored.
// The dispatcher passes null for a missing `toc`. The error names the position.
Result<std::optional<std::vector<TocNode>>> read_toc_argument(const Json& value);

// The `args` record of `export_book`.
struct BookExportArgs {
    std::string id;
    std::string format; // compared exactly: "md", "docx", "json", "epub", "pdfLayered",
                        // "pdf-layered", "pdfReflow", "pdf-reflow"
    std::string path;
    bool partial { false }; // accept member jobs that are not done
};

// Reads `args`: an object with the strings `id`, `format`, `path` and the
// optional boolean `partial` (null or missing: false), other keys ignored; or an
// array of three or four values in that order.
Result<BookExportArgs> read_book_export_args(const Json& value);

// ---------------------------------------------------------------------------
// Whole-book export

// The engine bridge, or "电子书导出需要 OCR 引擎" when there is none.
Result<Sidecar*, BookError> require_ebook_engine(Sidecar* engine);
// `<books folder>/<book id>/<cover>` as text when the book names a cover and that
// is an existing file; else none.
std::optional<std::string> book_cover_path(const std::optional<std::string>& cover, const fs::path& books_folder,
    std::string_view book_id);
// {"id", "name", "pageCount", "text"} of one job, for the JSON book document.
Json book_json_file_item(const JobRecord& job);
// One job's part of the Word document's text: its name, a blank line and its
// trimmed text, or the name alone when the text is blank.
std::string book_docx_section(const JobRecord& job);
// The sections of the jobs joined by a blank line.
std::string book_docx_text(const std::vector<JobRecord>& jobs);
// The file items of the jobs as the engine's "files".
Json book_engine_files(const std::vector<JobRecord>& jobs, const fs::path& jobs_folder);
// "# title", then per job "## name" and its trimmed text.
std::string book_markdown(const BookRecord& record, const std::vector<JobRecord>& jobs);
// {"files", "mode", "title"} pretty-printed with two spaces, no final newline.
std::string book_json_document(const BookRecord& record, const std::vector<JobRecord>& jobs);

// Writes one whole book to `args.path`: Markdown, JSON and Word here, EPUB and
// PDF through the engine's "export.book". Works on copies: the book mutex is
// held only to copy the record, no lock is held while rendering or while the
// engine works. `engine` may be null (the ebook formats then fail).
Result<ExportFile, BookError> export_book_files(BookStore& books, JobStore& jobs, Sidecar* engine,
    std::string_view owner, const BookExportArgs& args);

// ---------------------------------------------------------------------------
// Commands. Each answers the JSON text of its answer or the user-facing error
// sentence. `owner` is the running profile, whose jobs the books are made of.

Result<std::string> list_books(BookStore& books, JobStore& jobs, std::string_view owner,
    std::optional<bool> include_archived);
Result<std::string> get_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);
Result<std::string> create_book(BookStore& books, std::string_view title, std::string_view mode);
Result<std::string> rename_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view title);
Result<std::string> update_book_catalog(BookStore& books, JobStore& jobs, std::string_view owner,
    const BookCatalogArgs& args);
Result<std::string> archive_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    bool archived);
Result<std::string> save_book_toc(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    const std::optional<std::vector<TocNode>>& toc);
Result<std::string> set_book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view path);
Result<std::string> clear_book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);
// A quoted data URL ("data:image/png;base64,..."), or null when the book has no cover.
Result<std::string> book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);
// Answers null.
Result<std::string> delete_book(BookStore& books, std::string_view id);
Result<std::string> attach_jobs(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    const std::vector<std::string>& job_ids);
Result<std::string> detach_book_job(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view job_id);
Result<std::string> reorder_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    const std::vector<std::string>& job_ids);

// The preview and review of a book from its member jobs as they stand; both only read.
Result<std::string> preview_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);
Result<std::string> review_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);

// The whole-book export; answers the `ExportFile`.
Result<std::string> export_book(BookStore& books, JobStore& jobs, Sidecar* engine, std::string_view owner,
    const BookExportArgs& args);

// The title rule of creation and renaming: trimmed, 1 to 240 characters.
Result<std::string, BookError> validate_book_title(std::string_view title);
// One catalogue text: trimmed, blank gives none, at most `limit` characters.
Result<std::optional<std::string>, BookError> normalize_catalog_field(const std::optional<std::string>& value,
    size_t limit, std::string_view label);

} // namespace kelpa
