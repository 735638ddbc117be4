/*
 * Tests the two summaries of a book: the preview, which shows a few sample pages, and the review,
 * which lists pages to look at and the table of contents. Both number pages through the member
 * jobs in order and judge a page by its text, not by the state of its job. A test builds jobs from
 * plain page texts, puts them in one book and reads the JSON answer. Books share a fixed id, so
 * tests that loop over cases empty both libraries first.
 */
#include "book_fixture.h"

#include "base/text.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

// A job whose pages carry the given texts (an empty text: not recognised yet).
JobRecord job_of(std::string id, std::vector<std::string> texts, JobState state = JobState::Done)
{
    // The finished count is left at 0 whatever the texts are. The completedPages expected below
    // must therefore come from the page texts and not from this counter.
    auto job = make_job(std::move(id), OcrMode::Tibetan, state, static_cast<uint32_t>(texts.size()), 0);
    uint32_t index = 1;
    for (auto& text : texts) {
        PageResult p;
        p.index = index++;
        p.text = std::move(text);
        // Each page with text gets one heading made of that text, so the automatic table can be
        // predicted from the texts alone. A page of white space gets a heading too, but its
        // trimmed title is empty and gives no entry.
        if (!p.text.empty())
            p.lines = Json::array({ { { "kind", "heading" }, { "text", p.text }, { "level", 1 } } });
        job.pages.push_back(std::move(p));
    }
    return job;
}

// Reads both shapes used in the answers: plain numbers, as in emptyPages, and page objects with a
// pageNumber.
std::vector<uint32_t> numbers(const Json& pages)
{
    std::vector<uint32_t> out;
    for (auto const& p : pages)
        out.push_back(p.is_number() ? p.get<uint32_t>() : p["pageNumber"].get<uint32_t>());
    return out;
}

class BookPreview : public BookLibraryTest {
protected:
    // Puts the jobs into the library and their ids into one book, in the order given. Without a
    // table the book uses the automatic one; an empty table is a value of its own and means the
    // user removed all entries.
    std::string book_with(std::vector<JobRecord> members, std::optional<std::vector<TocNode>> toc = std::nullopt)
    {
        auto book = make_book(book_id('a'), "དཔེ་དེབ།");
        for (auto& job : members) {
            // The id has to be copied before the next line moves the job away.
            book.job_ids.push_back(job.id);
            add_job(std::move(job));
        }
        book.toc = std::move(toc);
        add_book(book);
        return book.id;
    }
    // Unwraps a successful answer. Tests for errors or for the exact text call preview_book and
    // review_book directly.
    Json preview(std::string_view id) { return parse_answer(preview_book(*books, *jobs, profile, id)); }
    Json review(std::string_view id) { return parse_answer(review_book(*books, *jobs, profile, id)); }
};

TEST_F(BookPreview, BookWithoutLoadableMembers)
{
    auto id = book_with({});
    // The id is written straight into the record, since attaching would refuse a job that does not
    // exist.
    books->with_records([&](BookMap& map) { map[id].job_ids = { "job_deleted" }; });
    // With no page to count, the numbers are 0 and the lists are empty arrays; no key is left out
    // or null.
    EXPECT_EQ(preview_book(*books, *jobs, profile, id).value(),
        R"({"completedPages":0,"pages":[],"sampled":0,"title":"དཔེ་དེབ།","totalPages":0})");
    EXPECT_EQ(review_book(*books, *jobs, profile, id).value(),
        R"({"candidates":[],"review":{"emptyPages":[],"figures":0,"formulas":0,"items":[],"scriptJumps":0,)"
        R"("skippedPages":[],"tables":0,"warnedPages":[]},"title":"དཔེ་དེབ།","toc":[],"tocSource":"auto"})");
}

TEST_F(BookPreview, UnknownBook)
{
    EXPECT_EQ(error_of(preview_book(*books, *jobs, profile, book_id('9'))), "书籍不存在");
    EXPECT_EQ(error_of(review_book(*books, *jobs, profile, book_id('9'))), "书籍不存在");
}

// The samples come from the pages with text, not from all pages. For n of them the middle one is
// at index (n - 1) / 2 rounded down, counted from 0: four give index 1, which is page 2, and six
// give index 2, which is page 3. With two, both are shown and none is repeated.
TEST_F(BookPreview, SamplesFirstMiddleAndLastTextPage)
{
    struct Case {
        const char* name;
        std::vector<std::string> texts; // one per book page
        std::vector<uint32_t> sampled;
    };
    auto pages_with_text = [](size_t total, std::vector<size_t> with_text) {
        std::vector<std::string> texts(total);
        // The page numbers in the cases count from 1, the vector from 0.
        for (auto n : with_text)
            texts[n - 1] = "ཀ" + std::to_string(n);
        return texts;
    };
    std::vector<Case> cases = {
        { "two of ten", pages_with_text(10, { 3, 9 }), { 3, 9 } },
        { "three", pages_with_text(3, { 1, 2, 3 }), { 1, 2, 3 } },
        { "four", pages_with_text(4, { 1, 2, 3, 4 }), { 1, 2, 4 } },
        { "five", pages_with_text(5, { 1, 2, 3, 4, 5 }), { 1, 3, 5 } },
        { "six", pages_with_text(6, { 1, 2, 3, 4, 5, 6 }), { 1, 3, 6 } },
        { "pages 2 to 8 of 9", pages_with_text(9, { 2, 3, 4, 5, 6, 7, 8 }), { 2, 5, 8 } },
        { "white space only is blank", { " \n\u3000", "ཀ", "\t" }, { 2 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The book and the job have the same ids in each case, so the records of the case before
        // must go first.
        books->with_records([](BookMap& map) { map.clear(); });
        jobs->with_records([](JobMap& map) { map.clear(); });
        auto id = book_with({ job_of("job_a", c.texts) });
        auto json = preview(id);
        EXPECT_EQ(numbers(json["pages"]), c.sampled);
        EXPECT_EQ(json["sampled"], c.sampled.size());
        // Counts with trim_unicode so that an ideographic space is blank here too; in the last
        // case one page of three is complete.
        EXPECT_EQ(json["completedPages"], std::count_if(c.texts.begin(), c.texts.end(),
            [](auto const& t) { return !trim_unicode(t).empty(); }));
        EXPECT_EQ(json["totalPages"], c.texts.size());
    }
}

TEST_F(BookPreview, PagesAcrossFilesAndUnfinishedJobs)
{
    // A finished job with a blank second page, then a queued job with no text yet.
    auto id = book_with({ job_of("job_a", { "ཀ", "  \n" }), job_of("job_b", { "", "" }, JobState::Queued) });

    auto p = preview(id);
    // Pages of a queued job count toward the total even before they have text.
    EXPECT_EQ(p["totalPages"], 4);
    EXPECT_EQ(p["completedPages"], 1);
    EXPECT_EQ(dump_compact(p["pages"]),
        R"([{"fileName":"job_a.pdf","jobId":"job_a","pageIndex":1,"pageNumber":1,"text":"ཀ"}])");

    auto r = review(id);
    // A finished page with nothing but white space and a page not recognised yet are both listed
    // as empty.
    EXPECT_EQ(numbers(r["review"]["emptyPages"]), (std::vector<uint32_t> { 2, 3, 4 }));
    ASSERT_EQ(r["review"]["items"].size(), 3u);
    // The second item is the first page of job_b: two pages of job_a come before it, so the book
    // page is 3 while the index in the file is 1.
    EXPECT_EQ(dump_compact(r["review"]["items"][1]),
        R"({"fileName":"job_b.pdf","jobId":"job_b","kind":"empty","pageIndex":1,"pageNumber":3})");
    EXPECT_EQ(r["tocSource"], "auto");
    EXPECT_EQ(dump_compact(r["toc"]), R"([{"level":1,"pageNumber":1,"title":"ཀ"}])");
    // Without an edited table, the table shown is the list of candidates itself.
    EXPECT_EQ(r["candidates"], r["toc"]);
}

TEST_F(BookPreview, PagesTheEngineWarnedAboutAreListedToLookAtFirst)
{
    auto warned = job_of("job_a", { "ཀ", "ཁ", "" });
    // Two pages carry warnings, one with text and one blank, to show that only the first belongs
    // in warnedPages.
    warned.pages[1].warnings = { "识别出的文字远少于页面上的文字行所容纳的，可能有整行漏读或被并成一行，请对照原图核对" };
    warned.pages[2].warnings = { "多数文字行的识别可信度很低，请对照原图逐行核对" };
    auto id = book_with({ std::move(warned), job_of("job_b", { "ག" }) });

    auto r = review(id);
    EXPECT_EQ(numbers(r["review"]["warnedPages"]), (std::vector<uint32_t> { 2 }));
    EXPECT_EQ(numbers(r["review"]["emptyPages"]), (std::vector<uint32_t> { 3 }));
    // In page order: the warned page with what the engine found, then the blank one (a blank
    // page is listed as blank whatever the engine said of it).
    ASSERT_EQ(r["review"]["items"].size(), 2u);
    EXPECT_EQ(dump_compact(r["review"]["items"][0]),
        R"({"fileName":"job_a.pdf","jobId":"job_a","kind":"warning","pageIndex":2,"pageNumber":2,)"
        R"("warnings":["识别出的文字远少于页面上的文字行所容纳的，可能有整行漏读或被并成一行，请对照原图核对"]})");
    EXPECT_EQ(r["review"]["items"][1]["kind"], "empty");
    // The preview shows the pages as they are, the warned one with its warnings.
    auto p = preview(id);
    // A page without warnings has no such key at all, rather than an empty list.
    EXPECT_FALSE(p["pages"][0].contains("warnings"));
}

TEST_F(BookPreview, EditedTableOfContentsWinsAndCandidatesStay)
{
    struct Case {
        const char* name;
        std::vector<TocNode> edited;
        const char* toc;
    };
    // An empty edited list must win as well, or deleted entries would come back from the headings.
    // Page 5000 in a book of two pages shows that edited entries are returned as saved, without a
    // range check.
    std::vector<Case> cases = {
        { "empty edited list", {}, "[]" },
        { "edited entries", { { "ལེའུ་དང་པོ།", 2, 5000 } }, R"([{"level":2,"pageNumber":5000,"title":"ལེའུ་དང་པོ།"}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        books->with_records([](BookMap& map) { map.clear(); });
        jobs->with_records([](JobMap& map) { map.clear(); });
        auto id = book_with({ job_of("job_a", { "", "ཁ" }) }, c.edited);
        auto r = review(id);
        EXPECT_EQ(r["tocSource"], "edited");
        EXPECT_EQ(dump_compact(r["toc"]), c.toc);
        // The headings are still offered next to an edited table. The first page is blank, so the
        // one candidate is on page 2.
        EXPECT_EQ(dump_compact(r["candidates"]), R"([{"level":1,"pageNumber":2,"title":"ཁ"}])");
    }
}

} // namespace
} // namespace kelpa::testing
