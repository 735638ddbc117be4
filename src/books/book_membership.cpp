// The member jobs of a book: attaching, detaching and reordering them.

#include "books/books_internal.h"

#include "jobs/jobs.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kelpa {

Result<std::string> attach_jobs(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    const std::vector<std::string>& job_ids)
{
    if (job_ids.empty())
        return fail("至少选择一个文件任务");
    // The job list is read without the book mutex: this command never holds both.
    auto job_list = list_job_summaries(jobs, owner);
    std::unordered_map<std::string_view, OcrMode> job_modes;
    for (auto const& job : job_list)
        job_modes.emplace(job.id, job.mode);

    auto book = find_book(books, id);
    if (!book.ok())
        return book_failure(book.error());
    for (auto const& job_id : job_ids) {
        auto found = job_modes.find(job_id);
        if (found == job_modes.end())
            return fail("文件任务不存在或不可挂载");
        if (found->second != book->mode)
            return fail("文件入口与书籍类型不一致");
    }

    // The check against other books and the append run under one hold of the
    // mutex, so two books offered the same job at once cannot both take it.
    auto updated = books.with_records([&](BookMap& records) -> Result<void, BookError> {
        std::unordered_set<std::string_view> held_elsewhere;
        for (auto const& [other_id, record] : records) {
            if (other_id == id)
                continue;
            held_elsewhere.insert(record.job_ids.begin(), record.job_ids.end());
        }
        for (auto const& job_id : job_ids) {
            if (held_elsewhere.contains(job_id))
                return Failure(BookError::invalid("该文件已在其他书中"));
        }
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        BookRecord record = clone_book_record(it->second);
        bool appended = false;
        for (auto const& job_id : job_ids) {
            if (std::find(record.job_ids.begin(), record.job_ids.end(), job_id) != record.job_ids.end())
                continue;
            record.job_ids.push_back(job_id);
            appended = true;
        }
        if (!appended)
            return {};
        return commit_book(books, it->second, std::move(record));
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

Result<std::string> detach_book_job(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view job_id)
{
    // Read before the book mutex is taken: this command never holds both.
    auto pages = job_page_counts(jobs);
    // Removing an id that is not a member is no error; the book still counts as changed.
    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        auto before = record.job_ids;
        std::erase(record.job_ids, job_id);
        if (record.toc)
            record.toc = move_toc_with_pages(*record.toc, before, record.job_ids, pages);
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

Result<std::string> reorder_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    const std::vector<std::string>& job_ids)
{
    auto pages = job_page_counts(jobs);
    // The new order must name every member exactly once and nothing else.
    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        std::unordered_set<std::string_view> members(record.job_ids.begin(), record.job_ids.end());
        std::unordered_set<std::string_view> sent(job_ids.begin(), job_ids.end());
        if (job_ids.size() != members.size() || sent != members)
            return Failure(BookError::invalid("文件顺序不完整或有重复"));
        if (record.toc)
            record.toc = move_toc_with_pages(*record.toc, record.job_ids, job_ids, pages);
        record.job_ids = job_ids;
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

namespace {

struct FileSpan {
    uint32_t first { 0 }; // the file's first page across the book
    uint32_t count { 0 };
};

// The first page of each file across the book, numbered as the summaries number
// them: through the files until the first one of unknown size or without pages.
// A file listed twice keeps its first place.
std::unordered_map<std::string_view, FileSpan> file_spans(const std::vector<std::string>& members,
    const JobPageCounts& pages)
{
    std::unordered_map<std::string_view, FileSpan> spans;
    uint32_t next = 1;
    for (auto const& job_id : members) {
        auto found = pages.find(job_id);
        if (found == pages.end() || found->second == 0)
            break;
        spans.try_emplace(job_id, FileSpan { next, found->second });
        next += found->second;
    }
    return spans;
}

} // namespace

std::vector<TocNode> move_toc_with_pages(const std::vector<TocNode>& toc, const std::vector<std::string>& before,
    const std::vector<std::string>& after, const JobPageCounts& pages)
{
    auto old_spans = file_spans(before, pages);
    auto new_spans = file_spans(after, pages);
    std::unordered_set<std::string_view> staying(after.begin(), after.end());
    std::vector<TocNode> moved;
    moved.reserve(toc.size());
    for (auto const& entry : toc) {
        auto file = std::find_if(old_spans.begin(), old_spans.end(), [&](auto const& span) {
            return entry.page_number >= span.second.first && entry.page_number - span.second.first < span.second.count;
        });
        if (file == old_spans.end()) {
            moved.push_back(entry);
            continue;
        }
        if (!staying.contains(file->first))
            continue;
        TocNode kept = entry;
        if (auto now = new_spans.find(file->first); now != new_spans.end())
            kept.page_number = now->second.first + (entry.page_number - file->second.first);
        moved.push_back(std::move(kept));
    }
    return moved;
}

} // namespace kelpa
