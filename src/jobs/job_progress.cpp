#include "jobs/jobs.h"

#include "base/text.h"

#include <optional>

namespace kelpa {

namespace {

std::string join_with_blank_line(const std::vector<std::string_view>& parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        out += parts[i];
    }
    return out;
}

} // namespace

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

void recount_job_progress(JobRecord& record)
{
    uint32_t done = 0;
    for (auto const& page : record.pages) {
        if (page.state == JobState::Done)
            ++done;
    }
    record.done_pages = done;
    auto texts = nonempty_page_texts(record.pages);
    record.text = join_with_blank_line(std::vector<std::string_view>(texts.begin(), texts.end()));
}

std::string join_block_texts(const Json& lines)
{
    std::string out;
    if (!lines.is_array())
        return out;
    // The layout block of the text taken last; none for an element that names no block.
    std::optional<std::string_view> previous;
    bool first = true;
    for (auto const& element : lines) {
        if (!element.is_object())
            continue;
        auto text = element.find("text");
        if (text == element.end() || !text->is_string())
            continue;
        auto const& value = text->get_ref<const std::string&>();
        // Blank elements are left out; the others go in whole, untrimmed.
        if (trim_unicode(value).empty())
            continue;
        std::optional<std::string_view> block;
        if (auto named = element.find("block"); named != element.end() && named->is_string())
            block = named->get_ref<const std::string&>();
        if (!first)
            out += block && previous && *block == *previous ? "\n" : "\n\n";
        out += value;
        previous = block;
        first = false;
    }
    return out;
}

} // namespace kelpa
