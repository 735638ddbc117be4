#include "jobs/jobs.h"

#include "base/text.h"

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
    std::vector<std::string_view> parts;
    if (lines.is_array()) {
        for (auto const& element : lines) {
            if (!element.is_object())
                continue;
            auto text = element.find("text");
            if (text == element.end() || !text->is_string())
                continue;
            auto const& value = text->get_ref<const std::string&>();
            // Blank blocks are left out; the others go in whole, untrimmed.
            if (!trim_unicode(value).empty())
                parts.push_back(value);
        }
    }
    return join_with_blank_line(parts);
}

} // namespace kelpa
