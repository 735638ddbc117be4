// The whole-book preview (a few sampled text pages) and review (the table of
// contents in use, the automatic headings, the blank pages and the pages the
// engine read suspiciously). Both read the
// member jobs as they stand and change nothing.

#include "books/books_internal.h"

#include "base/text.h"
#include "export/export.h"
#include "jobs/jobs.h"

namespace kelpa {

namespace {

bool is_text_page(const Json& flat_page)
{
    auto text = flat_page.find("text");
    return text != flat_page.end() && text->is_string() && !trim_unicode(text->get_ref<const std::string&>()).empty();
}

struct BookView {
    BookRecord record;
    Json file_items;
};

// The members are loaded from one copy of the record; title and edited table of
// contents come from a second copy taken afterwards, so that a rename or a saved
// table of contents made while the jobs were loading shows at once.
Result<BookView, BookError> load_book_view(BookStore& books, JobStore& jobs, std::string_view owner,
    std::string_view id)
{
    auto members = TRY(load_book_jobs(books, jobs, id, owner));
    auto record = TRY(find_book(books, id));
    return BookView { std::move(record), book_file_items(members, jobs.root()) };
}

} // namespace

Json build_book_preview(const BookRecord& record, const Json& file_items)
{
    Json flat = flatten_book_pages(file_items);
    std::vector<const Json*> text_pages;
    for (auto const& page : flat) {
        if (is_text_page(page))
            text_pages.push_back(&page);
    }

    size_t const n = text_pages.size();
    std::vector<size_t> chosen;
    if (n <= 3) {
        for (size_t i = 0; i < n; ++i)
            chosen.push_back(i);
    } else {
        chosen = { 0, (n - 1) / 2, n - 1 };
    }

    Json pages = Json::array();
    for (auto i : chosen)
        pages.push_back(*text_pages[i]);

    Json preview = Json::object();
    preview["title"] = record.title;
    preview["sampled"] = pages.size();
    preview["completedPages"] = n;
    preview["totalPages"] = flat.size();
    preview["pages"] = std::move(pages);
    return preview;
}

Json build_book_review(const BookRecord& record, const Json& file_items)
{
    Json empty_pages = Json::array();
    Json warned_pages = Json::array();
    Json items = Json::array();
    for (auto const& page : flatten_book_pages(file_items)) {
        bool empty = !is_text_page(page);
        auto warnings = page.find("warnings");
        if (!empty && warnings == page.end())
            continue;
        Json item = Json::object();
        // A blank page is the first thing to look at; a page the engine read
        // suspiciously comes next, with what the engine found.
        item["kind"] = empty ? "empty" : "warning";
        item["pageNumber"] = page["pageNumber"];
        item["pageIndex"] = page["pageIndex"];
        item["fileName"] = page["fileName"];
        item["jobId"] = page["jobId"];
        if (empty) {
            empty_pages.push_back(page["pageNumber"]);
        } else {
            warned_pages.push_back(page["pageNumber"]);
            item["warnings"] = *warnings;
        }
        items.push_back(std::move(item));
    }

    auto candidates = collect_auto_toc(file_items);

    Json findings = Json::object();
    findings["emptyPages"] = std::move(empty_pages);
    findings["warnedPages"] = std::move(warned_pages);
    findings["skippedPages"] = Json::array();
    findings["scriptJumps"] = 0;
    findings["tables"] = 0;
    findings["formulas"] = 0;
    findings["figures"] = 0;
    findings["items"] = std::move(items);

    Json review = Json::object();
    review["title"] = record.title;
    review["toc"] = toc_list_value(record.toc ? *record.toc : candidates);
    review["tocSource"] = record.toc ? "edited" : "auto";
    review["candidates"] = toc_list_value(candidates);
    review["review"] = std::move(findings);
    return review;
}

Result<std::string> preview_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    auto view = load_book_view(books, jobs, owner, id);
    if (!view.ok())
        return book_failure(view.error());
    return dump_compact(build_book_preview(view->record, view->file_items));
}

Result<std::string> review_book(BookStore& books, JobStore& jobs, std::string_view owner, std::string_view id)
{
    auto view = load_book_view(books, jobs, owner, id);
    if (!view.ok())
        return book_failure(view.error());
    return dump_compact(build_book_review(view->record, view->file_items));
}

} // namespace kelpa
