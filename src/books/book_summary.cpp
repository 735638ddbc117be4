/*
 * Builds the summary of a book from its record and a list of job summaries, and writes it as JSON.
 * book_file_entries matches the member ids with the jobs, and book_summary adds up those entries
 * and derives one status and one percentage from them. load_book does this under the book mutex,
 * and book_answer turns the outcome into the text a command returns. Nothing here changes a book
 * or a job.
 */
#include "books/books_internal.h"

#include "jobs/jobs.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace kelpa {

namespace {

// The fraction in percent, rounded half away from zero, saturated to a signed
// 32-bit value (not a number gives 0) and then limited to 0..100.
uint32_t file_percent(double fraction)
{
    // For example, 0.125 gives 12.5 and becomes 13.
    double percent = std::round(fraction * 100.0);
    // Not a number would fail both comparisons below and reach the cast, which is undefined for
    // it. The two limits keep infinities and other values too large for the cast away from it as
    // well.
    if (std::isnan(percent))
        return 0;
    if (percent <= 0)
        return 0;
    if (percent >= 100)
        return 100;
    return static_cast<uint32_t>(percent);
}

// The order of the checks is the ranking: one file with an earlier status decides for the whole
// book. Files that are completed, failed and missing give "partial", because missing is asked
// before failed. A status word that is not asked for here counts as completed.
std::string_view book_status(const std::vector<BookFileEntry>& entries)
{
    if (entries.empty())
        return "empty";
    auto any = [&](std::string_view status) {
        for (auto const& e : entries) {
            if (e.status == status)
                return true;
        }
        return false;
    };
    if (any("running"))
        return "processing";
    if (any("queued"))
        return "queued";
    if (any("missing"))
        return "partial";
    if (any("failed"))
        return "failed";
    if (any("cancelled"))
        return "cancelled";
    return "completed";
}

void write_optional(JsonWriter& w, std::string_view key, const std::optional<std::string>& value)
{
    if (value)
        w.key(key).string(*value);
}

void write_file_entry(JsonWriter& w, const BookFileEntry& e)
{
    w.begin_object();
    w.key("jobId").string(e.job_id);
    w.key("order").u64(e.order);
    w.key("fileName").string(e.file_name);
    w.key("mode").string(to_word(e.mode));
    w.key("status").string(e.status);
    w.key("progress").u64(e.progress);
    w.key("donePages").u64(e.done_pages);
    w.key("pageCount").u64(e.page_count);
    if (e.start_page)
        w.key("startPage").u64(*e.start_page);
    if (e.end_page)
        w.key("endPage").u64(*e.end_page);
    write_optional(w, "error", e.error);
    w.end_object();
}

} // namespace

std::vector<BookFileEntry> book_file_entries(const BookRecord& record, const std::vector<JobSummary>& jobs)
{
    // The keys and pointers refer into `jobs`, so the index is valid only while that list lives;
    // the entries copy what they need. If two jobs had the same id, emplace would keep the first.
    std::unordered_map<std::string_view, const JobSummary*> index;
    for (auto const& job : jobs)
        index.emplace(job.id, &job);

    std::vector<BookFileEntry> entries;
    entries.reserve(record.job_ids.size());
    // Page numbers run across the files until the first missing file or file
    // without pages; every file after that has no range.
    uint32_t next_page = 1;
    // Once false it stays false, since the start of a later file cannot be known. Files of 10 and
    // 5 pages, a missing one and one of 4 give 1 to 10, 11 to 15, and no range for the last two.
    bool numbering = true;
    for (size_t i = 0; i < record.job_ids.size(); ++i) {
        auto const& job_id = record.job_ids[i];
        BookFileEntry e;
        e.job_id = job_id;
        e.order = static_cast<uint32_t>(i + 1);
        auto found = index.find(job_id);
        // The missing file keeps its place and order number, with the book's mode standing in for
        // the job's. Its progress and page counts stay 0.
        if (found == index.end()) {
            e.file_name = "文件不可用";
            e.mode = record.mode;
            e.status = "missing";
            numbering = false;
            entries.push_back(std::move(e));
            continue;
        }
        auto const& job = *found->second;
        e.file_name = job.name;
        e.mode = job.mode;
        e.status = std::string(to_word(job.state));
        e.progress = file_percent(job.progress);
        e.done_pages = job.done_pages;
        e.page_count = job.total_pages;
        e.error = job.error;
        if (job.total_pages == 0) {
            numbering = false;
        } else if (numbering) {
            // The page count is not 0 in this branch, so the end is not before the start.
            e.start_page = next_page;
            e.end_page = next_page + job.total_pages - 1;
            next_page += job.total_pages;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

BookSummary book_summary(const BookRecord& record, const std::vector<JobSummary>& jobs)
{
    BookSummary s;
    s.files = book_file_entries(record, jobs);
    s.file_count = s.files.size();
    // Files without a range count too: in the example of 10, 5, missing and 4 pages the sum is 19,
    // though the numbering stops at 15.
    for (auto const& e : s.files) {
        s.page_count += e.page_count;
        s.done_pages += e.done_pages;
    }
    // Weighted by pages, not an average of the files' percentages, and rounded down: 199 of 200
    // pages give 99, so 100 is not shown before the last page is done. The product is taken in 64
    // bits because done pages times 100 can exceed 32 bits. A book without pages gives 0 instead
    // of dividing by zero.
    s.progress = s.page_count == 0
        ? 0
        : static_cast<uint32_t>(static_cast<uint64_t>(s.done_pages) * 100 / s.page_count);
    s.status = std::string(book_status(s.files));
    s.id = record.id;
    s.title = record.title;
    s.mode = record.mode;
    s.created_at = record.created_at;
    s.updated_at = record.updated_at;
    s.archived_at = record.archived_at;
    s.author = record.author;
    s.publisher = record.publisher;
    s.published_at = record.published_at;
    s.language = record.language;
    s.cover = record.cover;
    s.toc = record.toc;
    return s;
}

Result<BookSummary, BookError> load_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    // The mutex is held until the summary is complete, so the record cannot change midway. The
    // summary holds copies and may leave the lock. A member that is not in the owner's job list
    // comes out as "missing", not as an error.
    return books.with_records([&](BookMap& records) -> Result<BookSummary, BookError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        // Book mutex first, then the job store's inside list_job_summaries.
        return book_summary(it->second, list_job_summaries(jobs, owner));
    });
}

// Writes one object into the caller's writer, so it can stand inside a larger document. `files` is
// written even when empty, as [].
void write_book_summary(JsonWriter& w, const BookSummary& s)
{
    w.begin_object();
    w.key("id").string(s.id);
    w.key("title").string(s.title);
    w.key("mode").string(to_word(s.mode));
    w.key("status").string(s.status);
    w.key("progress").u64(s.progress);
    w.key("fileCount").u64(s.file_count);
    w.key("pageCount").u64(s.page_count);
    w.key("donePages").u64(s.done_pages);
    w.key("createdAt").string(s.created_at);
    w.key("updatedAt").string(s.updated_at);
    write_catalog_members(w, s);
    w.key("files").begin_array();
    for (auto const& e : s.files)
        write_file_entry(w, e);
    w.end_array();
    w.end_object();
}

std::string book_summary_to_json(const BookSummary& summary)
{
    JsonWriter w(JsonStyle::Compact);
    write_book_summary(w, summary);
    return w.take();
}

Result<std::string> book_answer(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    auto summary = load_book(books, jobs, owner, id);
    if (!summary.ok())
        return book_failure(summary.error());
    return book_summary_to_json(summary.value());
}

// Keeps only the sentence: after this a caller can no longer tell a missing book from a storage
// failure by its kind.
Result<std::string> book_failure(const BookError& error) { return fail(error.text()); }

} // namespace kelpa
