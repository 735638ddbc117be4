// Catalogue data, archiving and the edited table of contents.

#include "books/books_internal.h"

#include "base/text.h"
#include "base/time.h"

#include <fmt/format.h>

namespace kelpa {

namespace {

// The error texts in check_toc() repeat both limits as literals, so a change here must be made
// there too.
constexpr size_t toc_entry_limit = 200;
constexpr size_t toc_title_limit = 240;

// An absent language is valid and stays absent, but an empty string is refused, as are "ZH" and "
// zh".
Result<std::optional<std::string>, BookError> normalize_language(const std::optional<std::string>& language)
{
    if (!language)
        return std::optional<std::string> {};
    // Compared as sent: no trimming, no case folding.
    for (std::string_view code : { "bo", "zh", "en", "und" }) {
        if (*language == code)
            return language;
    }
    return Failure(BookError::invalid("文种只能是 bo / zh / en / und"));
}

// Stops at the first bad entry. An empty list passes.
Result<void, BookError> check_toc(const std::vector<TocNode>& toc)
{
    if (toc.size() > toc_entry_limit)
        return Failure(BookError::invalid("目录不能超过 200 条"));
    for (auto const& node : toc) {
        // The length limit applies to the title as sent, before trimming.
        if (trim_unicode(node.title).empty() || code_point_count(node.title) > toc_title_limit)
            return Failure(BookError::invalid("目录标题不能为空且不能超过 240 字"));
        // Levels run from 1 to 6 and pages count from 1.
        if (node.level == 0 || node.level > 6 || node.page_number == 0)
            return Failure(BookError::invalid("目录层级或页码无效"));
    }
    return {};
}

} // namespace

// Absent and blank values both become an absent one. The limit counts code points after trimming,
// so surrounding white space never makes a value too long; table of contents titles are measured
// before trimming instead.
Result<std::optional<std::string>, BookError> normalize_catalog_field(const std::optional<std::string>& value,
    size_t limit, std::string_view label)
{
    if (!value)
        return std::optional<std::string> {};
    auto trimmed = trim_unicode(*value);
    if (trimmed.empty())
        return std::optional<std::string> {};
    if (code_point_count(trimmed) > limit)
        return Failure(BookError::invalid(fmt::format("{}不能超过 {} 个字符", label, limit)));
    return std::optional<std::string>(std::string(trimmed));
}

namespace {

struct Catalog {
    std::optional<std::string> author;
    std::optional<std::string> publisher;
    std::optional<std::string> published_at;
    std::optional<std::string> language;
};

// TRY returns the first error, so with several bad fields the caller hears only about the earliest
// in this order.
Result<Catalog, BookError> normalize_catalog(const BookCatalogArgs& args)
{
    Catalog c;
    c.author = TRY(normalize_catalog_field(args.author, 120, "作者"));
    c.publisher = TRY(normalize_catalog_field(args.publisher, 120, "出版社"));
    c.published_at = TRY(normalize_catalog_field(args.published_at, 40, "出版信息"));
    c.language = TRY(normalize_language(args.language));
    return c;
}

} // namespace

Result<std::string> update_book_catalog(BookStore& books, JobStore& jobs, std::string_view owner,
    const BookCatalogArgs& args)
{
    // Everything is checked before the update starts, so a bad field leaves the record as it was.
    auto catalog = normalize_catalog(args);
    if (!catalog.ok())
        return book_failure(catalog.error());
    // Every call replaces the whole catalogue: a field left out is erased.
    auto updated = update_book(books, args.id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        record.author = catalog->author;
        record.publisher = catalog->publisher;
        record.published_at = catalog->published_at;
        record.language = catalog->language;
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, args.id);
}

Result<std::string> archive_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    bool archived)
{
    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        // Archiving an archived book again replaces its time with the current one; unarchiving
        // erases it.
        record.archived_at = archived ? std::optional<std::string>(now_iso()) : std::nullopt;
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    return book_answer(books, jobs, owner, id);
}

// An absent list erases the stored one, while an empty list is stored as an empty list. The whole
// list is replaced; entries are not merged.
Result<std::string> save_book_toc(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id,
    const std::optional<std::vector<TocNode>>& toc)
{
    if (toc) {
        if (auto checked = check_toc(*toc); !checked.ok())
            return book_failure(checked.error());
    }
    // A separate copy holds the trimmed titles, since the argument is const. No title can become
    // empty here, because check_toc() has already refused blank ones.
    std::optional<std::vector<TocNode>> stored;
    if (toc) {
        stored.emplace();
        stored->reserve(toc->size());
        for (auto const& node : *toc)
            stored->push_back(TocNode { std::string(trim_unicode(node.title)), node.level, node.page_number });
    }
    auto updated = update_book(books, id, [&](BookRecord& record) -> Result<BookChanged, BookError> {
        record.toc = stored;
        // Answers Yes even when the new list equals the old one; no comparison is made.
        return BookChanged::Yes;
    });
    if (!updated.ok())
        return book_failure(updated.error());
    // The answer is built only after the update has succeeded.
    return book_answer(books, jobs, owner, id);
}

} // namespace kelpa
