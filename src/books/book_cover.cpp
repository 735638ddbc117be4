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
// removed before it has been read, and a failed copy leaves the old cover. Each
// call has its own name, so two changes at once never share a half-copied file.
std::string cover_temp_name() { return fmt::format(".cover-{}.tmp", new_uuid_text()); }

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

void remove_cover_files(const fs::path& folder)
{
    std::error_code ignored;
    fs::remove(folder / cover_jpg_name, ignored);
    fs::remove(folder / cover_png_name, ignored);
}

} // namespace

Result<std::string> set_book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    std::string_view path)
{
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

    fs::path folder = books.book_folder(id);
    fs::create_directories(folder, ec);
    if (ec)
        return book_failure(BookError::storage(os_error_text(ec)));
    fs::path temp = folder / cover_temp_name();
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return book_failure(BookError::storage(os_error_text(ec)));
    }
    remove_cover_files(folder);
    fs::rename(temp, folder / *cover_name, ec);
    if (ec)
        return book_failure(BookError::storage(os_error_text(ec)));

    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        record.cover = std::string(*cover_name);
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

Result<std::string> clear_book_cover(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    if (auto found = find_book(books, id); !found.ok())
        return book_failure(found.error());
    remove_cover_files(books.book_folder(id));
    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        record.cover.reset();
        return BookChanged::Yes;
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
