// The cover image of a book: `cover.jpg` or `cover.png` in the book's folder.

#include "books/books_internal.h"

#include "base/base64.h"
#include "base/ids.h"
#include "base/text.h"

#include <fmt/format.h>
#include <system_error>

namespace kelpa {

namespace {

// The cover's temporary name while the new file is copied in. The copy goes
// there first so that a source which is the book's own current cover is not
// removed before it has been read, and only a whole, synced image is ever put
// in place. Each call has its own name, so two changes at once never share a
// half-copied file; start-up removes what an interruption left.
std::string cover_temp_name()
{
    return fmt::format("{}{}{}", cover_temp_prefix, new_uuid_text(), temp_extension);
}

// The cover name chosen by the source's extension (the text after the last dot
// of the file name, unless that dot comes first), ASCII letters folded.
std::optional<std::string_view> cover_name_for(const fs::path& source)
{
    std::string const name = source.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(extension))
        return std::nullopt;
    auto lower = ascii_lowercase(extension);
    if (lower == "jpg" || lower == "jpeg")
        return cover_jpg_name;
    if (lower == "png")
        return cover_png_name;
    return std::nullopt;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Under the book's mutex: puts the synced copy `temp` in place as `name` and the
// record with it, in an order that a crash cannot turn into a record naming a
// missing file, and that keeps the old cover until both are saved.
Result<void, BookError> put_cover_in_place(BookStore& books, BookRecord& slot, const fs::path& temp,
    std::string_view name)
{
    fs::path folder = books.book_folder(slot.id);
    fs::path target = folder / std::string(name);
    BookRecord changed = clone_book_record(slot);
    changed.cover = std::string(name);
    auto put = [&]() -> Result<void, BookError> {
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec)
            return Failure(BookError::storage(os_error_text(ec)));
        (void)sync_folder(folder);
        return {};
    };
    std::optional<std::string> old = slot.cover;
    if (old == name) {
        // The record names this file already: it is saved first (only its
        // version changes), then one rename replaces the old image by the new.
        TRY_VOID(commit_book(books, slot, std::move(changed)));
        return put();
    }
    // A new name: the image goes in beside the old one, the record follows, and
    // the old image goes last.
    TRY_VOID(put());
    if (auto saved = commit_book(books, slot, std::move(changed)); !saved) {
        remove_quietly(target);
        return saved;
    }
    if (old)
        remove_quietly(folder / *old);
    return {};
}

} // namespace

Result<std::string> set_book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view path)
{
    // A path with a NUL names no file: cut at the NUL it would name another one.
    if (has_nul(path))
        return fail("封面文件不存在");
    fs::path source { std::string(path) };
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec || !fs::is_regular_file(status))
        return fail("封面文件不存在");
    auto cover_name = cover_name_for(source);
    if (!cover_name)
        return fail("封面只支持 JPG 或 PNG");
    if (auto found = find_book(books, id); !found.ok())
        return book_failure(found.error());

    // The copy, which may be large, is made without the mutex.
    fs::path folder = books.book_folder(id);
    if (auto made = create_folders_synced(folder); !made)
        return book_failure(BookError::storage(made.error()));
    fs::path temp = folder / cover_temp_name();
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        remove_quietly(temp);
        return book_failure(BookError::storage(os_error_text(ec)));
    }
    if (auto synced = sync_file(temp); !synced) {
        remove_quietly(temp);
        return book_failure(BookError::storage(synced.error()));
    }

    auto updated = books.with_records([&](BookMap& records) -> Result<void, BookError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        return put_cover_in_place(books, it->second, temp, *cover_name);
    });
    // Gone already when it was put in place.
    remove_quietly(temp);
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

Result<std::string> clear_book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    // The record first, the files after it: a crash in between leaves a file
    // that no record names, which the next start removes.
    auto updated = books.with_records([&](BookMap& records) -> Result<void, BookError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(BookError::not_found());
        BookRecord changed = clone_book_record(it->second);
        changed.cover.reset();
        TRY_VOID(commit_book(books, it->second, std::move(changed)));
        fs::path folder = books.book_folder(it->first);
        remove_quietly(folder / cover_jpg_name);
        remove_quietly(folder / cover_png_name);
        return {};
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

Result<std::string> book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    auto summary = load_book(books, jobs, owner, id);
    if (!summary.ok())
        return book_failure(summary.error());
    if (!summary->cover)
        return std::string("null");
    auto const& name = *summary->cover;
    auto bytes = read_file(books.book_folder(id) / name);
    if (!bytes.ok())
        return fail("封面不存在");
    std::string_view media_type = name.ends_with(".png") ? "image/png" : "image/jpeg";
    JsonWriter w(JsonStyle::Compact);
    w.string(fmt::format("data:{};base64,{}", media_type, base64_encode(bytes.value())));
    return w.take();
}

} // namespace kelpa
