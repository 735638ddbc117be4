// A job's content as the engine's "export.book" reads it, for the ebook of one
// job and for whole books.

#include "export/export.h"

#include <system_error>

namespace kelpa {

Json book_page_item(const PageResult& page, const fs::path& page_folder)
{
    fs::path image = page_folder / page_image_name(page.index);
    // With the error code overload a failed lookup doesn't throw: an image that is missing or
    // can't be looked up, or a folder of that name, counts as absent, and the page still goes out
    // with its text.
    std::error_code ec;
    auto status = fs::status(image, ec);
    bool exists = !ec && fs::is_regular_file(status);

    Json item = Json::object();
    item["index"] = page.index;
    item["text"] = page.text;
    item["lines"] = page.lines;
    item["blocks"] = page.lines;
    // The key is present even without an image, as an empty string, unlike "warnings", which is
    // left out when there are none.
    item["image"] = exists ? path_text(image) : std::string();
    if (!page.warnings.empty())
        item["warnings"] = page.warnings;
    return item;
}

Json book_file_item(const JobRecord& job, const fs::path& jobs_folder)
{
    fs::path page_folder = jobs_folder / job.id / "pages";
    Json pages = Json::array();
    // Pages keep the order of `job.pages`, and each looks for its image in this job's own folder.
    for (auto const& page : job.pages)
        pages.push_back(book_page_item(page, page_folder));

    Json item = Json::object();
    item["id"] = job.id;
    item["name"] = job.name;
    item["mode"] = to_word(job.mode);
    item["text"] = job.text;
    item["pages"] = std::move(pages);
    return item;
}

Json book_file_items(const std::vector<JobRecord>& jobs, const fs::path& jobs_folder)
{
    Json items = Json::array();
    for (auto const& job : jobs)
        items.push_back(book_file_item(job, jobs_folder));
    return items;
}

} // namespace kelpa
