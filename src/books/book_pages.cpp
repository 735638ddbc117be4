// A book's member jobs and their pages as JSON values, the book-wide page
// numbering and the automatic table of contents built from heading blocks.

#include "books/books_internal.h"

#include "base/text.h"
#include "export/export.h"
#include "jobs/jobs.h"

namespace kelpa {

namespace {

// The first `limit` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view text, size_t limit)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (count == limit)
            return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string string_member(const Json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Walks every page item of the file items in book order with its book-wide number.
template<class F>
void for_each_book_page(const Json& file_items, F&& visit)
{
    if (!file_items.is_array())
        return;
    uint32_t number = 1;
    for (auto const& file : file_items) {
        auto pages = file.find("pages");
        if (pages == file.end() || !pages->is_array())
            continue;
        for (auto const& page : *pages) {
            if (!visit(file, page, number))
                return;
            ++number;
        }
    }
}

} // namespace

Result<std::vector<JobRecord>, BookError> load_book_jobs(BookStore& books, JobStore& jobs, std::string_view id,
    std::string_view owner)
{
    auto record = TRY(find_book(books, id));
    std::vector<JobRecord> loaded;
    loaded.reserve(record.job_ids.size());
    for (auto const& job_id : record.job_ids) {
        // A member that was deleted or belongs to another profile is simply not part of the book's pages.
        auto job = load_job(jobs, job_id, owner);
        if (job.ok())
            loaded.push_back(std::move(job).value());
    }
    return loaded;
}

Json flatten_book_pages(const Json& file_items)
{
    Json flat = Json::array();
    for_each_book_page(file_items, [&](const Json& file, const Json& page, uint32_t number) {
        Json entry = Json::object();
        entry["pageNumber"] = number;
        auto index = page.find("index");
        entry["pageIndex"] = index != page.end() ? *index : Json(0);
        entry["fileName"] = string_member(file, "name");
        entry["jobId"] = string_member(file, "id");
        entry["text"] = string_member(page, "text");
        if (auto warnings = page.find("warnings"); warnings != page.end() && warnings->is_array() && !warnings->empty())
            entry["warnings"] = *warnings;
        flat.push_back(std::move(entry));
        return true;
    });
    return flat;
}

std::optional<TocNode> auto_toc_entry(uint32_t page_number, const Json& block)
{
    if (!block.is_object())
        return std::nullopt;
    auto kind = block.find("kind");
    if (kind == block.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "heading")
        return std::nullopt;
    std::string text = string_member(block, "text");
    auto trimmed = trim_unicode(text);
    if (trimmed.empty())
        return std::nullopt;

    TocNode node;
    node.title = std::string(first_code_points(trimmed, toc_title_limit));
    node.level = 1;
    auto level = block.find("level");
    // Only a whole number counts: 2.0 is a float in the engine's JSON and gives the default.
    if (level != block.end()) {
        if (level->is_number_unsigned())
            node.level = static_cast<uint32_t>(level->get<uint64_t>());
        else if (level->is_number_integer() && level->get<int64_t>() >= 0)
            node.level = static_cast<uint32_t>(level->get<int64_t>());
    }
    node.page_number = page_number;
    return node;
}

std::vector<TocNode> collect_auto_toc(const Json& file_items)
{
    std::vector<TocNode> toc;
    for_each_book_page(file_items, [&](const Json&, const Json& page, uint32_t number) {
        auto blocks = page.find("blocks");
        if (blocks == page.end() || !blocks->is_array())
            return true;
        for (auto const& block : *blocks) {
            if (auto entry = auto_toc_entry(number, block)) {
                toc.push_back(std::move(*entry));
                if (toc.size() == auto_toc_limit)
                    return false;
            }
        }
        return true;
    });
    return toc;
}

} // namespace kelpa
