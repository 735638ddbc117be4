/*
 * Checks how a book's member jobs become one run of pages and how headings on those pages become
 * the automatic table of contents. Jobs are loaded in member order, turned into file items with
 * text, blocks and image paths, and then numbered through from 1 across the files. The table is
 * collected from the same items, so its page numbers must agree with that numbering. The small
 * builders at the top make pages, jobs and heading blocks without running recognition.
 */
#include "book_fixture.h"

#include "export/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

// Null lines stand for a page not recognised yet, which also makes its state Queued; any other
// value, even an empty array, makes it Done.
PageResult page(uint32_t index, std::string text, Json lines = Json())
{
    PageResult p;
    p.index = index;
    p.state = lines.is_null() ? JobState::Queued : JobState::Done;
    p.text = std::move(text);
    p.lines = std::move(lines);
    return p;
}

// Both page counts are taken from the vector, so it may be moved into the job only after make_job
// has returned.
JobRecord job_with_pages(std::string id, std::vector<PageResult> pages, std::string owner = std::string(profile))
{
    auto job = make_job(std::move(id), OcrMode::Tibetan, JobState::Done, static_cast<uint32_t>(pages.size()),
        static_cast<uint32_t>(pages.size()), std::move(owner));
    job.pages = std::move(pages);
    return job;
}

// A null level leaves the key out altogether, which lets a test tell an absent level from one of
// the wrong type.
Json heading(std::string text, Json level = Json())
{
    Json block = { { "kind", "heading" }, { "text", std::move(text) }, { "id", "l1" } };
    if (!level.is_null())
        block["level"] = std::move(level);
    return block;
}

// Returns the book-wide numbers of one job's pages in the order they appear, so gaps and swapped
// pages both show up.
std::vector<uint32_t> page_numbers_of(const Json& flat, std::string_view job_id)
{
    std::vector<uint32_t> numbers;
    for (auto const& p : flat) {
        if (p["jobId"] == job_id)
            numbers.push_back(p["pageNumber"]);
    }
    return numbers;
}

class BookPages : public BookLibraryTest {
protected:
    // Spells out the folder layout in which page images are looked up: the job's folder under the
    // library root, then pages.
    fs::path image_of(std::string_view job_id, std::string_view file) const
    {
        return jobs->root() / std::string(job_id) / "pages" / std::string(file);
    }
};

// A deleted job and one of another owner drop out without an error, while a job with no pages
// stays in the list. Neither kind uses up page numbers: job_a has 1-3 and job_c goes on at 4.
TEST_F(BookPages, UnloadableMembersAreLeftOutAndTheNumberingClosesUp)
{
    add_job(job_with_pages("job_a", { page(1, "ཀ"), page(2, "ཁ"), page(3, "ག") }));
    add_job(job_with_pages("job_empty", {}));
    add_job(job_with_pages("job_theirs", { page(1, "x") }, "someone-else"));
    add_job(job_with_pages("job_c", { page(1, "ང"), page(2, "ཅ") }));
    auto book = make_book(book_id('a'));
    book.job_ids = { "job_a", "job_deleted", "job_empty", "job_theirs", "job_c" };
    add_book(book);

    auto loaded = load_book_jobs(*books, *jobs, book.id, profile);
    ASSERT_TRUE(loaded.ok());
    std::vector<std::string> ids;
    for (auto const& j : loaded.value())
        ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<std::string> { "job_a", "job_empty", "job_c" }));

    auto items = book_file_items(loaded.value(), jobs->root());
    // A job without pages gives an empty array, not null, so flattening can walk it like the
    // others.
    EXPECT_EQ(items[1]["pages"], Json::array());
    auto flat = flatten_book_pages(items);
    ASSERT_EQ(flat.size(), 5u);
    EXPECT_EQ(page_numbers_of(flat, "job_a"), (std::vector<uint32_t> { 1, 2, 3 }));
    EXPECT_EQ(page_numbers_of(flat, "job_c"), (std::vector<uint32_t> { 4, 5 }));
    // pageIndex counts within the file and pageNumber within the book, so the first page of job_c
    // is 1 and 4.
    EXPECT_EQ(dump_compact(flat[3]),
        R"({"fileName":"job_c.pdf","jobId":"job_c","pageIndex":1,"pageNumber":4,"text":"ང"})");

    auto missing = load_book_jobs(*books, *jobs, book_id('9'), profile);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "书籍不存在");
}

TEST_F(BookPages, FileAndPageItemsCarryTheStoredValuesAndExistingImages)
{
    Json lines = Json::array({ { { "id", "l1" }, { "text", " ཀ " }, { "kind", "text" } } });
    // The indexes are deliberately out of order: pages must come out as stored, not sorted. 7 and
    // 1234 also show the file name rule, in which the index is padded to at least three digits and
    // longer ones are kept whole.
    auto job = job_with_pages("job_a", { page(7, " ཀ \n", lines), page(1234, ""), page(8, "ཁ"), page(9, "ག") });
    job.text = "whole text";
    job.mode = OcrMode::Books;
    write_text(image_of("job_a", "page-007.jpg"), "jpeg");
    write_text(image_of("job_a", "page-1234.jpg"), "jpeg");
    fs::create_directories(image_of("job_a", "page-008.jpg")); // a folder is no image
    // page 9 has no image file at all

    auto item = book_file_item(job, jobs->root());
    EXPECT_EQ(item["id"], "job_a");
    EXPECT_EQ(item["name"], "job_a.pdf");
    EXPECT_EQ(item["mode"], "books");
    EXPECT_EQ(item["text"], "whole text");
    ASSERT_EQ(item["pages"].size(), 4u);
    // The five keys are id, name, mode, text and pages; a further key in the item has to be added
    // here too.
    EXPECT_EQ(item.size(), 5u);

    auto const& recognised = item["pages"][0];
    // The page text keeps its spaces and line break, and lines and blocks both carry the stored
    // lines.
    EXPECT_EQ(dump_compact(recognised),
        dump_compact(Json { { "index", 7 }, { "text", " ཀ \n" }, { "lines", lines }, { "blocks", lines },
            { "image", path_text(image_of("job_a", "page-007.jpg")) } }));
    auto const& unrecognised = item["pages"][1];
    EXPECT_EQ(unrecognised["text"], "");
    // Lines and blocks stay null on an unrecognised page, but its image is still found, as that
    // depends only on the file.
    EXPECT_TRUE(unrecognised["lines"].is_null());
    EXPECT_TRUE(unrecognised["blocks"].is_null());
    EXPECT_EQ(unrecognised["image"], path_text(image_of("job_a", "page-1234.jpg")));
    EXPECT_EQ(item["pages"][2]["image"], "");
    EXPECT_EQ(item["pages"][3]["image"], "");
}

TEST(AutoTocEntry, HeadingBlocks)
{
    // The letter takes three bytes in UTF-8, so 240 of them are 720 bytes. A limit counted in
    // bytes would cut the title far too early.
    std::string long_title;
    for (int i = 0; i < 300; ++i)
        long_title += "ཀ";
    std::string cut;
    for (int i = 0; i < 240; ++i)
        cut += "ཀ";

    struct Case {
        const char* name;
        Json block;
        std::optional<TocNode> expected;
    };
    // A level is taken when it is a non-negative integer, with no upper bound; otherwise it
    // becomes 1. 4294967298 is 2^32 + 2, so its low 32 bits give 2. The kind must be exactly
    // "heading", and a title that trims to nothing gives no entry.
    std::vector<Case> cases = {
        { "level 3", heading("ལེའུ།", 3), TocNode { "ལེའུ།", 3, 9 } },
        { "no level", heading("ལེའུ།"), TocNode { "ལེའུ།", 1, 9 } },
        { "level 0 passes", heading("a", 0), TocNode { "a", 0, 9 } },
        { "level 9 passes", heading("a", 9), TocNode { "a", 9, 9 } },
        { "negative level", heading("a", -1), TocNode { "a", 1, 9 } },
        { "float level", heading("a", 2.0), TocNode { "a", 1, 9 } },
        { "string level", heading("a", "2"), TocNode { "a", 1, 9 } },
        { "level keeps its low 32 bits", heading("a", 4294967298ull), TocNode { "a", 2, 9 } },
        { "trimmed, ideographic space too", heading("\u3000 ཀ ཁ\t\n"), TocNode { "ཀ ཁ", 1, 9 } },
        { "cut to 240 characters", heading(long_title), TocNode { cut, 1, 9 } },
        { "blank text", heading(" \u00a0\n"), std::nullopt },
        { "text not a string", Json { { "kind", "heading" }, { "text", 5 } }, std::nullopt },
        { "capital kind", Json { { "kind", "Heading" }, { "text", "a" } }, std::nullopt },
        { "kind with a space", Json { { "kind", "heading " }, { "text", "a" } }, std::nullopt },
        { "kind title", Json { { "kind", "title" }, { "text", "a" } }, std::nullopt },
        { "no kind", Json { { "text", "a" } }, std::nullopt },
        { "not an object", Json::array({ "heading", "a" }), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The page comes from the first argument, not from the block, so each expected entry has
        // page 9.
        EXPECT_EQ(auto_toc_entry(9, c.block), c.expected);
    }
}

TEST(CollectAutoToc, FirstTwoHundredHeadingsInPageThenBlockOrder)
{
    // Two files of 3 and 2 pages: 50 headings on each page, and on page 2 also
    // blocks that are no headings; page 4 is not recognised yet.
    auto file = [](std::string id, std::vector<Json> pages_blocks) {
        Json pages = Json::array();
        // The index starts again at 1 in each file. Page 5 in the expectations therefore cannot
        // come from the index, which is 2 there, but from counting on through both files.
        uint32_t index = 1;
        for (auto& blocks : pages_blocks)
            pages.push_back({ { "index", index++ }, { "text", "" }, { "lines", blocks }, { "blocks", blocks }, { "image", "" } });
        return Json { { "id", id }, { "name", id }, { "mode", "tibetan" }, { "text", "" }, { "pages", pages } };
    };
    auto headings = [](int page_number) {
        Json blocks = Json::array();
        for (int i = 0; i < 50; ++i)
            blocks.push_back(heading(fmt::format("{}-{}", page_number, i), 2));
        return blocks;
    };
    Json page2 = headings(2);
    // The body block goes before the first heading and the bare number after the last, so neither
    // may take a place in the list or stop the walk.
    page2.insert(page2.begin(), Json { { "kind", "text" }, { "text", "body" } });
    page2.push_back(42);
    Json items = Json::array({ file("a", { headings(1), page2, headings(3) }), file("b", { Json(), headings(5) }) });

    auto toc = collect_auto_toc(items);
    // Pages 1, 2, 3 and 5 have 50 headings each, 4 x 50 = 200. Places 0-49 belong to page 1, 50-99
    // to page 2, 100-149 to page 3 and 150-199 to page 5.
    ASSERT_EQ(toc.size(), 200u);
    EXPECT_EQ(toc.front(), (TocNode { "1-0", 2, 1 }));
    EXPECT_EQ(toc[50], (TocNode { "2-0", 2, 2 }));
    EXPECT_EQ(toc[149], (TocNode { "3-49", 2, 3 }));
    // Page 4 gives no headings but still counts as a page, so the next entry says 5.
    EXPECT_EQ(toc[150], (TocNode { "5-0", 2, 5 }));
    EXPECT_EQ(toc.back(), (TocNode { "5-49", 2, 5 }));

    EXPECT_TRUE(collect_auto_toc(Json::array()).empty());
}

} // namespace
} // namespace kelpa::testing
