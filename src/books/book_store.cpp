#include "books/books_internal.h"

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <vector>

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

constexpr std::string_view deleting_extension = ".deleting";

// A book folder whose record cannot be loaded: the warning names the reason,
// and the folder is set aside under the extension "corrupt" (as a job folder
// is), where the next start leaves it alone.
void set_aside(const fs::path& folder, const std::string& reason)
{
    log_warn(log_target::books, "跳过损坏的书籍索引", { field("error", reason), field("dir", path_text(folder)) });
    (void)set_folder_aside_as_corrupt(folder);
}

std::string corrupt_text(std::string_view detail) { return fmt::format("书籍记录损坏：{}", detail); }

// One entry of the books folder: the record when it is a readable book, none
// when the entry is no book (silently) or a damaged one (set aside).
std::optional<BookRecord> load_entry(const fs::path& folder, const std::string& name)
{
    if (!is_valid_utf8(name) || !is_book_id(name))
        return std::nullopt;
    fs::path file = folder / book_record_file_name;
    // A folder without a record is a creation that never finished (the clean-up
    // sees to it); anything there by that name is read, and set aside with the
    // reason when it is no record.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)))
        return std::nullopt;
    auto bytes = read_record_file(file, std::numeric_limits<uint64_t>::max());
    if (!bytes.ok()) {
        auto const& error = bytes.error();
        set_aside(folder,
            error.kind == RecordFileError::Kind::System
                ? BookError::storage(error.detail).text()
                : corrupt_text(fmt::format("{} {}", book_record_file_name, error.detail)));
        return std::nullopt;
    }
    auto record = book_record_from_json(bytes.value());
    if (!record.ok()) {
        set_aside(folder, corrupt_text(record.error()));
        return std::nullopt;
    }
    // The id names the book's folder in every later path, so it must have the
    // program's own form and be this folder's name.
    if (!is_book_record_id(record->id)) {
        set_aside(folder, corrupt_text("书籍 id 格式无效"));
        return std::nullopt;
    }
    if (record->id != name) {
        set_aside(folder, corrupt_text("书籍 id 与文件夹名不一致"));
        return std::nullopt;
    }
    if (trim_unicode(record->title).empty()) {
        set_aside(folder, corrupt_text("书名为空"));
        return std::nullopt;
    }
    return std::move(record).value();
}

bool is_temp_file_name(std::string_view name, std::string_view book_id)
{
    return name == book_save_temp_name(book_id)
        || (name.starts_with(cover_temp_prefix) && name.ends_with(temp_extension));
}

// What interrupted runs left in one book folder; answers how many entries went.
size_t clean_book_folder(const fs::path& folder, const std::string& id, const BookRecord* book)
{
    std::vector<fs::path> temps;
    std::vector<fs::path> others;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        auto name = it->path().filename().native();
        if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec) && is_temp_file_name(name, id))
            temps.push_back(it->path());
        else
            others.push_back(it->path());
    }
    if (ec)
        return 0;
    size_t removed = 0;
    std::error_code remove_ec;
    if (!book) {
        // No record: a creation that never got its `book.json` written. Only a
        // folder that holds nothing else goes, with its temporary files.
        if (!others.empty())
            return 0;
        fs::remove_all(folder, remove_ec);
        return remove_ec ? 0 : temps.size() + 1;
    }
    for (auto const& temp : temps) {
        if (fs::remove(temp, remove_ec))
            ++removed;
    }
    // A cover file the record does not name was on its way in or out when a
    // change of the cover was cut short.
    for (auto name : { cover_jpg_name, cover_png_name }) {
        if (book->cover == name)
            continue;
        fs::path cover = folder / std::string(name);
        std::error_code type_ec;
        if (fs::is_regular_file(fs::symlink_status(cover, type_ec)) && fs::remove(cover, remove_ec))
            ++removed;
    }
    return removed;
}

// Removes the leftovers of interrupted runs from the books folder: book folders
// a deletion had set aside, folders of creations that never got their record,
// temporary files and cover files no record names. Damaged books are left
// alone. Failures are ignored.
void clean_leftover_book_files(const fs::path& books_dir, const BookMap& records)
{
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(books_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        std::string name = it->path().filename().native();
        if (name.ends_with(deleting_extension)
            && is_book_record_id(std::string_view(name).substr(0, name.size() - deleting_extension.size()))) {
            std::error_code remove_ec;
            fs::remove_all(it->path(), remove_ec);
            if (!remove_ec)
                ++removed;
            continue;
        }
        if (!is_book_record_id(name))
            continue;
        auto found = records.find(name);
        if (found == records.end() && fs::exists(fs::symlink_status(it->path() / book_record_file_name, type_ec)))
            continue; // a damaged book stays as it is
        removed += clean_book_folder(it->path(), name, found == records.end() ? nullptr : &found->second);
    }
    if (removed > 0)
        log_info(log_target::books, "清理上次运行遗留的书籍文件", { field("removed", removed) });
}

} // namespace

std::string deleting_book_folder_name(std::string_view id) { return std::string(id) + std::string(deleting_extension); }

Result<std::shared_ptr<BookStore>, BookError> load_book_library(const fs::path& books_dir)
{
    std::error_code ec;
    if (auto made = create_folders_synced(books_dir); !made)
        return Failure(BookError::storage(made.error()));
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
    clean_leftover_book_files(books_dir, records);
    return std::make_shared<BookStore>(books_dir, std::move(records));
}

Result<void, BookError> save_book(const BookStore& store, const BookRecord& record)
{
    fs::path folder = store.book_folder(record.id);
    if (auto made = create_folders_synced(folder); !made)
        return Failure(BookError::storage(made.error()));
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
        BookRecord changed = clone_book_record(it->second);
        if (TRY(change(changed)) == BookChanged::No)
            return {};
        return commit_book(store, it->second, std::move(changed));
    });
}

Result<void, BookError> commit_book(const BookStore& store, BookRecord& slot, BookRecord changed)
{
    touch_book(changed);
    TRY_VOID(save_book(store, changed));
    slot = std::move(changed);
    return {};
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

Result<void, BookError> remove_job_from_books(BookStore& store, std::string_view job_id, const JobPageCounts& pages)
{
    auto holders = store.with_records([&](BookMap& records) { return books_holding_job(records, job_id); });
    for (auto const& book_id : holders) {
        TRY_VOID(update_book(store, book_id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
            auto before = record.job_ids;
            std::erase(record.job_ids, job_id);
            if (record.toc)
                record.toc = move_toc_with_pages(*record.toc, before, record.job_ids, pages);
            return BookChanged::Yes;
        }));
    }
    return {};
}

Result<void> BookStore::forget_job(std::string_view job_id, const JobPageCounts& pages)
{
    auto removed = remove_job_from_books(*this, job_id, pages);
    if (!removed)
        return fail(removed.error().text());
    return {};
}

} // namespace kelpa
