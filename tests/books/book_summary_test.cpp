/*
 * Checks how a book's ordered list of job ids and a set of job summaries are joined into one book
 * summary with status, progress, page ranges and JSON text. An id without a matching summary stays
 * in the list as a missing file. Most tests hand the summaries straight to book_summary; the last
 * one goes through load_book, which takes them from the job store for one profile. Exact numbers
 * and key order are pinned because files and the book round, limit and order their values
 * differently.
 */
#include "book_fixture.h"

#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

// The total comes before the done pages here, while the tables below often list done first.
// Swapping the two still compiles, as both are plain integers.
JobSummary job(std::string id, JobState state, uint32_t total, uint32_t done, OcrMode mode = OcrMode::Tibetan)
{
    return job_summary(make_job(std::move(id), mode, state, total, done));
}

BookRecord book_of(std::vector<std::string> ids)
{
    auto record = make_book(book_id('a'));
    record.job_ids = std::move(ids);
    return record;
}

TEST(BookSummary, EmptyBook)
{
    auto s = book_summary(book_of({}), {});
    EXPECT_EQ(s.status, "empty");
    // No pages at all gives a progress of 0 rather than a division by zero.
    EXPECT_EQ(s.progress, 0u);
    EXPECT_EQ(s.file_count, 0u);
    EXPECT_EQ(s.page_count, 0u);
    EXPECT_EQ(s.done_pages, 0u);
    EXPECT_TRUE(s.files.empty());
    EXPECT_EQ(book_summary_to_json(s),
        R"({"id":"book_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","title":"བོད་ཡིག","mode":"tibetan","status":"empty","progress":0,)"
        R"("fileCount":0,"pageCount":0,"donePages":0,"createdAt":"2024-05-01T08:30:00Z","updatedAt":"2024-05-01T08:30:00Z","files":[]})");
}

TEST(BookSummary, PageRangesStopAtTheFirstEmptyOrMissingFile)
{
    struct Range {
        std::optional<uint32_t> start;
        std::optional<uint32_t> end;
    };
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<JobSummary> jobs;
        std::vector<Range> ranges;
        uint32_t page_count;
    };
    // Ranges run on from file to file: 4 and 6 pages give 1 to 4 and 5 to 10. The first file with
    // no pages or no job ends the numbering, and later files get no range even if their own pages
    // are known. The page count still adds up everything known, so 10, 0 and 5 make 15 while the
    // third file has no range.
    std::vector<Case> cases = {
        { "10, 0 and 5 pages", { "j1", "j2", "j3" },
            { job("j1", JobState::Done, 10, 10), job("j2", JobState::Done, 0, 0), job("j3", JobState::Done, 5, 5) },
            { { 1, 10 }, {}, {} }, 15 },
        { "4 and 6 pages", { "j1", "j2" }, { job("j1", JobState::Done, 4, 4), job("j2", JobState::Done, 6, 6) },
            { { 1, 4 }, { 5, 10 } }, 10 },
        { "missing first file", { "gone", "j1", "j2" }, { job("j1", JobState::Done, 4, 4), job("j2", JobState::Done, 6, 6) },
            { {}, {}, {} }, 10 },
        { "missing middle file", { "j1", "gone", "j2" }, { job("j1", JobState::Done, 4, 4), job("j2", JobState::Done, 6, 6) },
            { { 1, 4 }, {}, {} }, 10 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = book_summary(book_of(c.ids), c.jobs);
        ASSERT_EQ(s.files.size(), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            // The order number is the place in the record's list counted from 1, and missing files
            // take a number too.
            EXPECT_EQ(s.files[i].order, i + 1);
            EXPECT_EQ(s.files[i].start_page, c.ranges[i].start) << i;
            EXPECT_EQ(s.files[i].end_page, c.ranges[i].end) << i;
        }
        EXPECT_EQ(s.page_count, c.page_count);
        EXPECT_EQ(s.file_count, c.ids.size());
    }
}

TEST(BookSummary, FileProgressRoundsHalfAwayAndBookProgressTruncates)
{
    struct Case {
        uint32_t done;
        uint32_t total;
        uint32_t file;
        uint32_t book;
    };
    // One page of 8 is 12.5 percent, which gives 13 for the file and 12 for the book. 29 of 200 is
    // 14.5, yet the file shows 14: dividing first in double precision and then multiplying by 100
    // lands just below 14.5. Multiplying first would give 15, so the order of the two steps
    // matters.
    for (auto c : { Case { 1, 8, 13, 12 }, Case { 2, 3, 67, 66 }, Case { 199, 200, 100, 99 }, Case { 29, 200, 14, 14 },
             Case { 1, 200, 1, 0 }, Case { 0, 5, 0, 0 }, Case { 5, 5, 100, 100 }, Case { 0, 0, 0, 0 } }) {
        auto s = book_summary(book_of({ "j" }), { job("j", JobState::Running, c.total, c.done) });
        EXPECT_EQ(s.files[0].progress, c.file) << c.done << "/" << c.total;
        EXPECT_EQ(s.progress, c.book) << c.done << "/" << c.total;
    }
}

TEST(BookSummary, ProgressOfAFileIsLimitedAndTheBookIsNot)
{
    // Three pages done of two: the file is held at 100, while the book reports 3 * 100 / 2 = 150.
    auto s = book_summary(book_of({ "j" }), { job("j", JobState::Done, 2, 3) });
    EXPECT_EQ(s.files[0].progress, 100u);
    EXPECT_EQ(s.progress, 150u);
}

TEST(BookSummary, StatusTable)
{
    struct Case {
        std::vector<std::optional<JobState>> states; // none: missing
        const char* status;
    };
    using S = JobState;
    // The pairs fit one order of precedence: a running file makes the book processing, then come
    // queued, partial for a missing file, failed, cancelled, and completed when every file is
    // done. So a missing file outweighs a failed one, but a queued file outweighs a missing one.
    std::vector<Case> cases = {
        { { S::Done, std::nullopt }, "partial" },
        { { S::Failed, S::Cancelled }, "failed" },
        { { S::Cancelled, S::Done }, "cancelled" },
        { { S::Queued, S::Running }, "processing" },
        { { std::nullopt, S::Queued }, "queued" },
        { { S::Done, S::Done }, "completed" },
        { { S::Failed, std::nullopt }, "partial" },
        { { S::Running }, "processing" },
    };
    for (auto const& c : cases) {
        std::vector<std::string> ids;
        std::vector<JobSummary> jobs;
        for (size_t i = 0; i < c.states.size(); ++i) {
            ids.push_back("j" + std::to_string(i));
            // A state of none still adds its id to the book but gives no summary, which is what
            // makes that file missing.
            if (c.states[i])
                jobs.push_back(job(ids.back(), *c.states[i], 1, 0));
        }
        EXPECT_EQ(book_summary(book_of(ids), jobs).status, c.status) << c.status;
    }
}

TEST(BookSummary, MissingAndFailedEntries)
{
    auto record = book_of({ "gone", "bad", "ok" });
    // The book's mode differs from that of the failed job on purpose. The missing entry has no job
    // to ask and shows the book's mode, books, while the failed entry keeps its own, tibetan.
    record.mode = OcrMode::Books;
    auto failed = make_job("bad", OcrMode::Tibetan, JobState::Failed, 3, 1);
    failed.error = "OCR 引擎响应超时";
    failed.name = "ཀ.pdf";
    auto s = book_summary(record, { job_summary(failed), job("ok", JobState::Done, 2, 2) });
    auto json = Json::parse(book_summary_to_json(s));
    // The whole entry is compared, so a missing file must also carry no error and no page range
    // keys.
    EXPECT_EQ(json["files"][0], Json::parse(R"({"jobId":"gone","order":1,"fileName":"文件不可用","mode":"books",)"
                                            R"("status":"missing","progress":0,"donePages":0,"pageCount":0})"));
    EXPECT_EQ(json["files"][1]["error"], "OCR 引擎响应超时");
    EXPECT_EQ(json["files"][1]["fileName"], "ཀ.pdf");
    EXPECT_EQ(json["files"][1]["mode"], "tibetan");
    EXPECT_FALSE(json["files"][2].contains("error"));
    // The missing file adds nothing: 3 + 2 pages in total and 1 + 2 done.
    EXPECT_EQ(json["pageCount"], 5);
    EXPECT_EQ(json["donePages"], 3);
    EXPECT_EQ(json["status"], "partial");
    // Key order of an entry: donePages before pageCount, the reverse of the book's.
    auto text = book_summary_to_json(s);
    EXPECT_NE(text.find(R"("progress":33,"donePages":1,"pageCount":3,"error")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("fileCount":3,"pageCount":5,"donePages":3)"), std::string::npos) << text;
}

TEST(BookSummary, OptionalValuesAppearOnlyWhenSet)
{
    auto plain = Json::parse(book_summary_to_json(book_summary(book_of({}), {})));
    for (auto key : { "toc", "archivedAt", "author", "publisher", "publishedAt", "language", "cover" })
        EXPECT_FALSE(plain.contains(key)) << key;

    auto record = book_of({});
    record.toc = std::vector<TocNode> {};
    record.author = "ཨ";
    record.cover = "cover.png";
    record.toc = std::vector<TocNode> { { "ཀ", 2, 7 } };
    auto text = book_summary_to_json(book_summary(record, {}));
    // The unset members between author and cover leave neither a key nor a null, so the two stand
    // next to each other.
    EXPECT_NE(text.find(R"("author":"ཨ","cover":"cover.png","toc":[{"title":"ཀ","level":2,"pageNumber":7}],"files":[])"),
        std::string::npos)
        << text;

    // A set but empty toc is still written, as [], so a reader can tell it from a book whose toc
    // is unset.
    record.toc = std::vector<TocNode> {};
    EXPECT_EQ(Json::parse(book_summary_to_json(book_summary(record, {})))["toc"], Json::array());
}

TEST_F(BookLibraryTest, LoadBookReadsTheCurrentJobsOfTheProfile)
{
    auto record = make_book(book_id('a'));
    record.job_ids = { "job_mine", "job_theirs" };
    add_book(record);
    add_job(make_job("job_mine", OcrMode::Tibetan, JobState::Running, 8, 1));
    // This job belongs to another profile. Though it exists and is done, the book has to show it
    // as missing, so its state does not reach this profile.
    add_job(make_job("job_theirs", OcrMode::Tibetan, JobState::Done, 2, 2, "someone-else"));
    auto s = load_book(*books, *jobs, profile, record.id);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->files[0].status, "running");
    EXPECT_EQ(s->files[1].status, "missing");
    // The missing second file does not turn the status into partial, because a running file takes
    // precedence.
    EXPECT_EQ(s->status, "processing");

    auto none = load_book(*books, *jobs, profile, book_id('b'));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "书籍不存在");
}

} // namespace
} // namespace kelpa::testing
