/*
 * Derives a job's counters and combined text from its pages, and builds text from an engine's JSON
 * lines. The page list is the source of truth: the done count and the job text are recomputed from
 * it whenever pages change, and at loading the stored counts are corrected against it. The
 * functions keep no state of their own and change nothing but the record passed in.
 */
#include "jobs/jobs_internal.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace kelpa {

// Blank pages leave no entry, so a position in the result is not a page number.
std::vector<std::string> nonempty_page_texts(const std::vector<PageResult>& pages)
{
    std::vector<std::string> texts;
    for (auto const& page : pages) {
        auto trimmed = trim_unicode(page.text);
        if (!trimmed.empty())
            texts.emplace_back(trimmed);
    }
    return texts;
}

// Numbering continues from `total_pages`, which must therefore match the page list beforehand:
// with 2 pages and `total` 4, pages 3 and 4 are added. A smaller or equal `total` changes nothing.
void add_queued_pages(JobRecord& record, uint32_t total)
{
    for (uint32_t index = record.total_pages + 1; index <= total; ++index) {
        PageResult page;
        page.index = index;
        page.state = JobState::Queued;
        record.pages.push_back(std::move(page));
    }
    record.total_pages = std::max(record.total_pages, total);
}

uint32_t count_done_pages(const std::vector<PageResult>& pages)
{
    return static_cast<uint32_t>(
        std::count_if(pages.begin(), pages.end(), [](const PageResult& page) { return page.state == JobState::Done; }));
}

void rebuild_job_text(JobRecord& record)
{
    std::string text;
    for (auto const& part : nonempty_page_texts(record.pages)) {
        if (!text.empty())
            text += "\n\n";
        text += part;
    }
    record.text = std::move(text);
}

void recount_job_progress(JobRecord& record)
{
    record.done_pages = count_done_pages(record.pages);
    rebuild_job_text(record);
}

// Each correction adds one "key old → new" entry; an empty answer means the counts already agreed.
// Limited pages are only capped at the pages not done: with 5 pages, 4 done and 3 limited, the
// last becomes 1.
std::vector<std::string> repair_page_counts(JobRecord& record)
{
    std::vector<std::string> repairs;
    auto repair = [&](std::string_view key, uint32_t& count, uint32_t wanted) {
        if (count == wanted)
            return;
        repairs.push_back(fmt::format("{} {} → {}", key, count, wanted));
        count = wanted;
    };
    // A record holds at most as many pages as fit its size limit, far below 2^32.
    auto pages = static_cast<uint32_t>(record.pages.size());
    uint32_t done = count_done_pages(record.pages);
    repair("totalPages", record.total_pages, pages);
    repair("donePages", record.done_pages, done);
    repair("limitedPages", record.limited_pages, std::min(record.limited_pages, pages - done));
    return repairs;
}

// The pointers lead into `lines`, which must outlive them unchanged.
std::vector<const Json*> lines_with_text(const Json& lines)
{
    std::vector<const Json*> kept;
    if (!lines.is_array())
        return kept;
    for (auto const& line : lines) {
        if (!line.is_object())
            continue;
        auto text = line.find("text");
        if (text == line.end() || !text->is_string() || trim_unicode(text->get_ref<const std::string&>()).empty())
            continue;
        kept.push_back(&line);
    }
    return kept;
}

double bbox_number(const Json& bbox, std::string_view key)
{
    if (!bbox.is_object())
        return 0.0;
    auto found = bbox.find(key);
    if (found == bbox.end() || !found->is_number())
        return 0.0;
    return found->get<double>();
}

// Blocks "a", "a", "b" give a single line break, then a blank line.
std::string join_block_texts(const Json& lines)
{
    std::string out;
    // The layout block of the text taken last; none for an element that names no block.
    std::optional<std::string_view> previous;
    bool first = true;
    for (auto const* element : lines_with_text(lines)) {
        std::optional<std::string_view> block;
        if (auto named = element->find("block"); named != element->end() && named->is_string())
            block = named->get_ref<const std::string&>();
        // Both must name a block: two empty optionals would compare equal and run unrelated lines
        // together.
        if (!first)
            out += block && previous && *block == *previous ? "\n" : "\n\n";
        // The texts go in whole, untrimmed.
        out += element->at("text").get_ref<const std::string&>();
        previous = block;
        first = false;
    }
    return out;
}

} // namespace kelpa
