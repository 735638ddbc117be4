// Listing, reading, creating, renaming and deleting books.

#include "books/books_internal.h"

#include "base/text.h"
#include "base/time.h"
#include "jobs/jobs.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

namespace kelpa {

namespace {

// Answers the commands that act on whole books, with BookStore holding the records and JobStore
// supplying what the summaries need. A title passes through validate_book_title before any record
// changes. Creation saves to disk and then adds to the map, renaming goes through update_book, and
// deletion takes the record out under the mutex before the files are removed. Results leave as
// JSON text, and a BookError leaves through book_failure.
constexpr size_t book_title_limit = 240;

// "books" and "paddle" are two words for the same mode; the match is exact, case included.
std::optional<OcrMode> book_mode_from_word(std::string_view word)
{
    if (word == "tibetan")
        return OcrMode::Tibetan;
    if (word == "books" || word == "paddle")
        return OcrMode::Books;
    return std::nullopt;
}

} // namespace

// The limit counts code points after trimming, not bytes, so 240 Chinese characters pass although
// they take 720 bytes in UTF-8. Callers must store the returned text, which is the trimmed one.
Result<std::string, BookError> validate_book_title(std::string_view title)
{
    auto trimmed = trim_unicode(title);
    auto length = code_point_count(trimmed);
    if (length == 0 || length > book_title_limit)
        return Failure(BookError::invalid("书名不能为空且不能超过 240 个字符"));
    return std::string(trimmed);
}

Result<std::string> list_books(BookStore& books, JobStore& jobs, std::string_view owner,
    std::optional<bool> include_archived)
{
    bool with_archived = include_archived.value_or(false);
    auto summaries = books.with_records([&](BookMap& records) {
        // Read inside the hold on the records, unlike in attach_jobs, so this command does hold
        // the book mutex while it asks the job store.
        auto job_list = list_job_summaries(jobs, owner);
        std::vector<BookSummary> out;
        for (auto const& [id, record] : records) {
            if (record.archived_at && !with_archived)
                continue;
            out.push_back(book_summary(record, job_list));
        }
        return out;
    });
    // Latest change first. std::sort promises no order between books with equal times. It works on
    // the returned summaries, after the hold on the records has ended.
    std::sort(summaries.begin(), summaries.end(),
        [](const BookSummary& a, const BookSummary& b) { return a.updated_at > b.updated_at; });
    JsonWriter w(JsonStyle::Compact);
    w.begin_array();
    for (auto const& s : summaries)
        write_book_summary(w, s);
    w.end_array();
    return w.take();
}

Result<std::string> get_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    return book_answer(books, jobs, owner, id);
}

Result<std::string> create_book(BookStore& books, std::string_view title, std::string_view mode)
{
    // The mode is checked before the title.
    auto book_mode = book_mode_from_word(mode);
    if (!book_mode)
        return fail(fmt::format("未知的识别入口：{}", mode));
    auto valid_title = validate_book_title(title);
    if (!valid_title.ok())
        return book_failure(valid_title.error());

    BookRecord record;
    record.id = new_book_id();
    record.title = std::move(valid_title).value();
    record.mode = *book_mode;
    record.created_at = now_iso();
    record.updated_at = record.created_at;
    record.version = 1;
    // On disk before it is visible; a failed save leaves the store unchanged.
    if (auto saved = save_book(books, record); !saved.ok())
        return book_failure(saved.error());
    // Made before the next line moves the record away. The job list is empty because a new book
    // has no members.
    auto summary = book_summary(record, {});
    books.with_records([&](BookMap& records) { records.insert_or_assign(record.id, std::move(record)); });
    return book_summary_to_json(summary);
}

Result<std::string> rename_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view title)
{
    auto valid_title = validate_book_title(title);
    if (!valid_title.ok())
        return book_failure(valid_title.error());
    // Giving a book the title it already has still reports a change.
    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        record.title = valid_title.value();
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

Result<std::string> delete_book(BookStore& books, std::string_view id)
{
    // One step under the mutex: the folder is renamed aside and the record
    // leaves the map, so that no crash leaves half a book; the next start
    // removes a folder left aside. When the rename fails nothing has changed.
    auto aside = books.with_records([&](BookMap& records) -> Result<std::optional<fs::path>, BookError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        fs::path folder = books.book_folder(it->first);
        std::optional<fs::path> moved;
        std::error_code ec;
        // symlink_status does not follow links, so a link in the folder's place is not renamed. In
        // that case, or when there is no folder, only the record goes.
        auto status = fs::symlink_status(folder, ec);
        if (!ec && fs::is_directory(status)) {
            moved = books.root() / deleting_book_folder_name(it->first);
            fs::rename(folder, *moved, ec);
            if (ec)
                return Failure(BookError::storage(os_error_text(ec)));
            (void)sync_folder(books.root());
        }
        // Reached only when the rename succeeded or there was nothing to rename.
        records.erase(it);
        return moved;
    });
    if (!aside.ok())
        return book_failure(aside.error());
    // The slow removal runs after the mutex is released. An error here is reported, but the record
    // has already left the map.
    if (*aside) {
        std::error_code ec;
        fs::remove_all(**aside, ec);
        if (ec)
            return book_failure(BookError::storage(os_error_text(ec)));
    }
    return std::string("null");
}

} // namespace kelpa
