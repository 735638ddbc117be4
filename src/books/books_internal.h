#pragma once

// Shared by the files of src/books and their tests; other folders include books.h.

#include "books/books.h"

#include <functional>
#include <string>
#include <string_view>

namespace kelpa {

inline constexpr std::string_view book_record_file_name = "book.json";

// ".book-<id>.tmp", the temporary file of `save_book`.
std::string book_save_temp_name(std::string_view id);

// A table of contents as an array of objects in declaration order (title, level, pageNumber).
void write_toc_list(JsonWriter& writer, const std::vector<TocNode>& nodes);

// The catalogue members shared by `book.json` and the summary, each left out
// when none: archivedAt, author, publisher, publishedAt, language, cover, toc.
template<typename Book>
void write_catalog_members(JsonWriter& writer, const Book& book)
{
    auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value)
            writer.key(key).string(*value);
    };
    optional("archivedAt", book.archived_at);
    optional("author", book.author);
    optional("publisher", book.publisher);
    optional("publishedAt", book.published_at);
    optional("language", book.language);
    optional("cover", book.cover);
    if (book.toc) {
        writer.key("toc");
        write_toc_list(writer, *book.toc);
    }
}

// Whether a change found something to change; only `attach_jobs` may find nothing.
enum class BookChanged { No, Yes };

// The update of an existing book: under the store's mutex, find `id` (NotFound
// when absent), run `change` on a copy (its error leaves the record as it was),
// and when it changed the copy, `commit_book` it while the mutex is still held.
Result<void, BookError> update_book(BookStore& store, std::string_view id,
    const std::function<Result<BookChanged, BookError>(BookRecord&)>& change);
// Applies `touch_book` to `changed`, saves it and only then puts it in `slot`
// (the book's entry in the map; the caller holds the mutex): a failed save
// leaves memory as the disk has it.
Result<void, BookError> commit_book(const BookStore& store, BookRecord& slot, BookRecord changed);

// "<id>.deleting": a book folder on its way out.
std::string deleting_book_folder_name(std::string_view id);
// The prefix and extension of the temporary names a cover is copied under.
inline constexpr std::string_view cover_temp_prefix = ".cover-";
inline constexpr std::string_view temp_extension = ".tmp";
// A clone of the book `id` taken under the mutex, or NotFound.
Result<BookRecord, BookError> find_book(BookStore& store, std::string_view id);

// The answer of a command that answers one book: `load_book` as JSON, or the error's text.
Result<std::string> book_answer(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id);
// Converts a book error into the command's error sentence.
Result<std::string> book_failure(const BookError& error);

} // namespace kelpa
