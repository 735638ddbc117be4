#include "books/books_internal.h"

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

#include <fmt/format.h>
#include <system_error>

namespace kelpa {

std::string BookError::text() const
{
    switch (kind) {
    case Kind::NotFound:
        return "书籍不存在";
    case Kind::Invalid:
        return detail;
    case Kind::Storage:
        return fmt::format("存储错误：{}", detail);
    }
    return detail;
}

std::string book_save_temp_name(std::string_view id) { return fmt::format(".book-{}.tmp", id); }

namespace {

void warn_skipped(const fs::path& folder)
{
    log_warn(log_target::books, "跳过损坏的书籍索引", { field("dir", path_text(folder)) });
}

// One entry of the books folder: the record when it is a readable book, none
// when the entry is no book (silently) or a damaged one (with the warning).
std::optional<BookRecord> load_entry(const fs::path& folder, const std::string& name)
{
    if (!is_valid_utf8(name) || !is_book_id(name))
        return std::nullopt;
    fs::path file = folder / book_record_file_name;
    if (!kelpa::is_regular_file(file))
        return std::nullopt;
    auto bytes = read_file(file);
    if (!bytes.ok()) {
        warn_skipped(folder);
        return std::nullopt;
    }
    auto record = book_record_from_json(bytes.value());
    // The id names the book's folder in every later path, so it must have the
    // program's own form and be this folder's name.
    if (!record.ok() || !is_book_record_id(record->id) || trim_unicode(record->title).empty() || record->id != name) {
        warn_skipped(folder);
        return std::nullopt;
    }
    return std::move(record).value();
}

} // namespace

Result<std::shared_ptr<BookStore>, BookError> load_book_library(const fs::path& books_dir)
{
    std::error_code ec;
    fs::create_directories(books_dir, ec);
    if (ec)
        return Failure(BookError::storage(os_error_text(ec)));
    fs::directory_iterator it(books_dir, ec);
    if (ec)
        return Failure(BookError::storage(os_error_text(ec)));
    BookMap records;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& path = it->path();
        auto record = load_entry(path, path.filename().native());
        if (record) {
            auto id = record->id;
            records.emplace(std::move(id), std::move(*record));
        }
    }
    if (ec)
        return Failure(BookError::storage(os_error_text(ec)));
    return std::make_shared<BookStore>(books_dir, std::move(records));
}

Result<void, BookError> save_book(const BookStore& store, const BookRecord& record)
{
    fs::path folder = store.book_folder(record.id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Failure(BookError::storage(os_error_text(ec)));
    auto written = write_file_atomic(folder, book_save_temp_name(record.id), book_record_file_name,
        book_record_to_json(record));
    if (!written.ok())
        return Failure(BookError::storage(written.error()));
    return {};
}

void touch_book(BookRecord& record)
{
    // Unsigned arithmetic: the largest version wraps to 0.
    record.version = record.version == 0 ? 2u : record.version + 1u;
    record.updated_at = now_iso();
}

std::vector<std::string> books_holding_job(const BookMap& records, std::string_view job_id)
{
    std::vector<std::string> ids;
    for (auto const& [id, record] : records) {
        for (auto const& member : record.job_ids) {
            if (member == job_id) {
                ids.push_back(id);
                break;
            }
        }
    }
    return ids;
}

Result<void, BookError> update_book(BookStore& store, std::string_view id,
    const std::function<Result<BookChanged, BookError>(BookRecord&)>& change)
{
    return store.with_records([&](BookMap& records) -> Result<void, BookError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        auto changed = TRY(change(it->second));
        if (changed == BookChanged::No)
            return {};
        touch_book(it->second);
        return save_book(store, clone_book_record(it->second));
    });
}

Result<BookRecord, BookError> find_book(BookStore& store, std::string_view id)
{
    return store.with_records([&](BookMap& records) -> Result<BookRecord, BookError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        return clone_book_record(it->second);
    });
}

Result<void, BookError> remove_job_from_books(BookStore& store, std::string_view job_id)
{
    auto holders = store.with_records([&](BookMap& records) { return books_holding_job(records, job_id); });
    for (auto const& book_id : holders) {
        TRY_VOID(update_book(store, book_id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
            std::erase(record.job_ids, job_id);
            return BookChanged::Yes;
        }));
    }
    return {};
}

} // namespace kelpa
