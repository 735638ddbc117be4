/*
 * Exercises which jobs a book holds and in what order: attaching, detaching, reordering, and
 * dropping a job that has been deleted. Calls go through the shared books and jobs libraries, and
 * the outcome is compared in three places: the returned JSON, the record from stored() and the
 * file read by on_disk(). The version number is the main witness of a write: a created book has
 * version 1 and a call that saves adds one, however many ids it carried. Later tests check that an
 * edited table of contents follows its pages when the files move.
 */
#include "book_fixture.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace kelpa::testing {
namespace {

// The constructor fills the library with one job per state plus two that must be refused, then
// creates an empty tibetan book. Tests rely on the page totals given here, so changing one shifts
// the expected start pages and table entries below.
class Membership : public BookLibraryTest {
protected:
    Membership()
    {
        // The totals 4, 6 and 2 of job_a, job_b and job_c put them at book pages 1-4, 5-10 and
        // 11-12 when attached in that order. The total counts, not the finished pages: job_b has 0
        // finished and still takes up six.
        add_job(make_job("job_a", OcrMode::Tibetan, JobState::Done, 4, 4));
        add_job(make_job("job_b", OcrMode::Tibetan, JobState::Queued, 6, 0));
        add_job(make_job("job_c", OcrMode::Tibetan, JobState::Failed, 2, 1));
        add_job(make_job("job_run", OcrMode::Tibetan, JobState::Running, 2, 1));
        add_job(make_job("job_cancel", OcrMode::Tibetan, JobState::Cancelled, 2, 0));
        // These two exist but cannot join the book: job_books has another mode and job_theirs
        // another owner.
        add_job(make_job("job_books", OcrMode::Books));
        add_job(make_job("job_theirs", OcrMode::Tibetan, JobState::Done, 1, 1, "someone-else"));
        book = create("ཀ", "tibetan");
    }

    std::vector<std::string> members(std::string_view id) { return stored(id).job_ids; }
    // Keeps the order of the answer's files array, so comparing the result with a list also checks
    // the order.
    std::vector<std::string> answered_ids(const Json& summary)
    {
        std::vector<std::string> ids;
        for (auto const& f : summary["files"])
            ids.push_back(f["jobId"]);
        return ids;
    }

    std::string book;
};

using Ids = std::vector<std::string>;

// Each case breaks one rule or two at once, and the message shows which check came first. The
// order is: empty list, unknown book, each job in list order, and last whether another book holds
// a job.
TEST_F(Membership, AttachRefusalsInTheOrderOfTheChecks)
{
    // Archiving does not release a book's jobs, so job_c stays taken for the cases below.
    auto held = create("held elsewhere", "tibetan");
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, held, { "job_c" }).ok());
    ASSERT_TRUE(archive_book(*books, *jobs, profile, held, true).ok());

    struct Case {
        const char* name;
        std::string id;
        Ids job_ids;
        const char* error;
    };
    // Where two rules are broken, the earlier check answers. With job_books before job_none the
    // mode error wins because ids are examined in turn. With job_c before job_none the unknown job
    // wins although job_c is held elsewhere, because the search through other books starts after
    // all ids have passed.
    std::vector<Case> cases = {
        { "empty list for no book", book_id('9'), {}, "至少选择一个文件任务" },
        { "no book before the jobs", book_id('9'), { "job_none" }, "书籍不存在" },
        { "no such job", book, { "job_none" }, "文件任务不存在或不可挂载" },
        { "job of another profile", book, { "job_theirs" }, "文件任务不存在或不可挂载" },
        { "other mode", book, { "job_books" }, "文件入口与书籍类型不一致" },
        { "first failing id decides", book, { "job_books", "job_none" }, "文件入口与书籍类型不一致" },
        { "held by an archived book", book, { "job_a", "job_c" }, "该文件已在其他书中" },
        { "job checks before other books", book, { "job_c", "job_none" }, "文件任务不存在或不可挂载" },
    };
    auto before = read_text(book_file(book));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(attach_jobs(*books, *jobs, profile, c.id, c.job_ids)), c.error);
    }
    // A refusal applies to the whole list: job_a was free in the archived-book case and still must
    // not have been attached. Comparing the file text also rules out a save that left the members
    // alone but raised the version.
    EXPECT_TRUE(members(book).empty());
    EXPECT_EQ(read_text(book_file(book)), before);
}

TEST_F(Membership, AttachAppendsInOrderOnceAndSkipsMembers)
{
    // Every job state attaches alike; a repeated id is appended once.
    auto json = parse_answer(attach_jobs(*books, *jobs, profile, book, { "job_b", "job_b", "job_run" }));
    EXPECT_EQ(answered_ids(json), (Ids { "job_b", "job_run" }));
    // One call is one write: two ids were added, yet the version goes from 1 to 2.
    EXPECT_EQ(on_disk(book).version, 2u);
    EXPECT_EQ(json["files"][0]["startPage"], 1);
    // job_b fills pages 1-6, so job_run starts at 1 + 6 = 7.
    EXPECT_EQ(json["files"][1]["startPage"], 7);

    // Members keep their place; new ones go to the end.
    json = parse_answer(attach_jobs(*books, *jobs, profile, book, { "job_run", "job_a", "job_cancel" }));
    EXPECT_EQ(answered_ids(json), (Ids { "job_b", "job_run", "job_a", "job_cancel" }));
    EXPECT_EQ(on_disk(book).version, 3u);

    // Nothing new: no write, same version and time.
    auto record = stored(book);
    // With the file removed, a save would have to create it again. Its absence at the end
    // therefore proves that nothing was written, and stored() still answers because it does not
    // need the file.
    fs::remove(book_file(book));
    json = parse_answer(attach_jobs(*books, *jobs, profile, book, { "job_a", "job_b" }));
    EXPECT_EQ(stored(book), record);
    EXPECT_EQ(json["updatedAt"], record.updated_at);
    EXPECT_FALSE(fs::exists(book_file(book)));
}

// A job record that names its mode "paddle" counts as a books job: it joins a books book next to
// job_books and is refused by a tibetan one.
TEST_F(Membership, PaddleJobAttachesToABooksBook)
{
    auto job = make_job("job_paddle", OcrMode::Tibetan);
    auto text = job_record_to_json(job);
    // The 9 characters replaced are the word tibetan with its two quotes. If the serialised mode
    // were spelled differently, find would return npos and replace would throw, so the test cannot
    // pass by leaving the record unchanged.
    text.replace(text.find("\"tibetan\""), 9, "\"paddle\"");
    auto paddle = parse_job_record(text);
    ASSERT_TRUE(paddle.ok()) << paddle.error();
    add_job(paddle.value());
    auto books_book = create("b", "books");
    EXPECT_TRUE(attach_jobs(*books, *jobs, profile, books_book, { "job_paddle", "job_books" }).ok());
    EXPECT_EQ(error_of(attach_jobs(*books, *jobs, profile, book, { "job_paddle" })), "文件入口与书籍类型不一致");
}

// The save fails after the checks have passed. The record in memory must then still show no
// members, or it would disagree with what is stored.
TEST_F(Membership, AttachSaveFailureLeavesTheMembersAsStored)
{
    break_folder(book);
    EXPECT_TRUE(error_of(attach_jobs(*books, *jobs, profile, book, { "job_a" })).starts_with("存储错误："));
    EXPECT_EQ(members(book), Ids {});
}

// The check that no other book holds the job and the attaching must be one step. If they could
// interleave, both threads would find the job free and both books would end up with it.
TEST_F(Membership, TwoBooksRacingForOneJob)
{
    for (int round = 0; round < 20; ++round) {
        // Each round needs a new job, since the one from the round before already belongs to a
        // book.
        auto job_id = "job_race" + std::to_string(round);
        add_job(make_job(job_id));
        auto first = create("1"), second = create("2");
        // The barrier holds each thread until both have arrived, so the two calls overlap as
        // closely as possible. Each thread writes its own array element, and both are read only
        // after the joins.
        std::barrier start(2);
        Result<std::string> results[2] = { fail(""), fail("") };
        std::thread a([&] { start.arrive_and_wait(); results[0] = attach_jobs(*books, *jobs, profile, first, { job_id }); });
        std::thread b([&] { start.arrive_and_wait(); results[1] = attach_jobs(*books, *jobs, profile, second, { job_id }); });
        a.join();
        b.join();
        EXPECT_NE(results[0].ok(), results[1].ok());
        auto const& loser = results[0].ok() ? results[1] : results[0];
        // If both calls succeeded, the chosen loser holds no error; the empty string then makes
        // the comparison fail without calling error() on a success.
        EXPECT_EQ(loser.ok() ? std::string() : loser.error(), "该文件已在其他书中");
        auto holders = books->with_records([&](BookMap& m) { return books_holding_job(m, job_id); });
        EXPECT_EQ(holders.size(), 1u);
    }
}

TEST_F(Membership, Detach)
{
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, book, { "job_a", "job_b", "job_c" }).ok());
    auto json = parse_answer(detach_book_job(*books, *jobs, profile, book, "job_b"));
    EXPECT_EQ(answered_ids(json), (Ids { "job_a", "job_c" }));
    // The order field is numbered anew from 1: job_c was third and becomes second.
    EXPECT_EQ(json["files"][1]["order"], 2);
    EXPECT_EQ(on_disk(book).job_ids, (Ids { "job_a", "job_c" }));
    EXPECT_EQ(on_disk(book).version, 3u);

    // Not a member: same files, still a change.
    json = parse_answer(detach_book_job(*books, *jobs, profile, book, "job_zzz"));
    EXPECT_EQ(answered_ids(json), (Ids { "job_a", "job_c" }));
    // Unlike attaching a job that is already a member, detaching one that is not a member still
    // saves, so the version rises from 3 to 4.
    EXPECT_EQ(on_disk(book).version, 4u);
    EXPECT_EQ(error_of(detach_book_job(*books, *jobs, profile, book_id('9'), "job_a")), "书籍不存在");
}

// Detaching needs only the id in the book's list, not a job behind it. The record is added
// directly because attaching would refuse an unknown job.
TEST_F(Membership, DetachingAMissingJobRemovesItsEntry)
{
    auto record = make_book(book_id('d'));
    record.job_ids = { "job_gone", "job_a", "job_gone" };
    add_book(record);
    auto json = parse_answer(get_book(*books, *jobs, profile, record.id));
    EXPECT_EQ(json["status"], "partial");
    // Both job_gone entries go in one call. What remains is the finished job_a, so the status
    // changes from partial to completed.
    json = parse_answer(detach_book_job(*books, *jobs, profile, record.id, "job_gone"));
    EXPECT_EQ(answered_ids(json), Ids { "job_a" });
    EXPECT_EQ(json["status"], "completed");
}

TEST_F(Membership, Reorder)
{
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, book, { "job_a", "job_b", "job_c" }).ok());
    // The list must name each member exactly once. The cases are one too few, one too many, a
    // repeat in place of a member, a stranger in place of a member, and nothing at all.
    for (auto const& bad : { Ids { "job_a", "job_b" }, Ids { "job_a", "job_b", "job_c", "job_d" }, Ids { "job_a", "job_a", "job_b" },
             Ids { "job_a", "job_b", "job_x" }, Ids {} }) {
        EXPECT_EQ(error_of(reorder_book(*books, *jobs, profile, book, bad)), "文件顺序不完整或有重复");
    }
    EXPECT_EQ(on_disk(book).version, 2u);
    auto json = parse_answer(reorder_book(*books, *jobs, profile, book, { "job_c", "job_a", "job_b" }));
    EXPECT_EQ(answered_ids(json), (Ids { "job_c", "job_a", "job_b" }));
    EXPECT_EQ(json["files"][0]["order"], 1);
    EXPECT_EQ(json["files"][0]["startPage"], 1);
    // job_c has two pages, so job_a now starts at 3.
    EXPECT_EQ(json["files"][1]["startPage"], 3);
    EXPECT_EQ(on_disk(book).version, 3u);
    ASSERT_TRUE(reorder_book(*books, *jobs, profile, book, { "job_c", "job_a", "job_b" }).ok());
    // Sending the order the book already has is still saved and raises the version.
    EXPECT_EQ(on_disk(book).version, 4u);
    // The unknown book is reported before the list is judged.
    EXPECT_EQ(error_of(reorder_book(*books, *jobs, profile, book_id('9'), {})), "书籍不存在");

    auto empty = create("empty");
    // For a book without members the empty list is the complete order, so it is accepted and
    // saved.
    ASSERT_TRUE(reorder_book(*books, *jobs, profile, empty, {}).ok());
    EXPECT_EQ(on_disk(empty).version, 2u);
}

// The new order is checked against the distinct members, so two ids satisfy a stored list of three
// with job_a twice, and the repeat disappears on saving.
TEST_F(Membership, ReorderCollapsesAStoredDuplicate)
{
    auto record = make_book(book_id('d'));
    record.job_ids = { "job_a", "job_b", "job_a" };
    add_book(record);
    ASSERT_TRUE(reorder_book(*books, *jobs, profile, record.id, { "job_b", "job_a" }).ok());
    EXPECT_EQ(on_disk(record.id).job_ids, (Ids { "job_b", "job_a" }));
}

TEST_F(Membership, DeletedJobLeavesItsBook)
{
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, book, { "job_a", "job_b" }).ok());
    // Erasing the job does not touch the books; the call that follows takes its id out and saves
    // the book as version 3.
    jobs->with_records([](JobMap& m) { m.erase("job_a"); });
    ASSERT_TRUE(remove_job_from_books(*books, "job_a").ok());
    EXPECT_EQ(on_disk(book).job_ids, Ids { "job_b" });
    EXPECT_EQ(on_disk(book).version, 3u);
}

// Builds table entries that all have level 1, so the tests differ only in title and page.
std::vector<TocNode> toc(std::initializer_list<std::pair<const char*, uint32_t>> entries)
{
    std::vector<TocNode> nodes;
    for (auto const& [title, page] : entries)
        nodes.push_back(TocNode { title, 1, page });
    return nodes;
}

TEST(MoveTocWithPages, EntriesFollowTheirPagesAndLeaveWithTheirFile)
{
    // a: pages 1-4, b: 5-10, c: 11-12 of the book [a, b, c].
    JobPageCounts pages { { "a", 4 }, { "b", 6 }, { "c", 2 }, { "empty", 0 } };
    auto before = toc({ { "甲", 2 }, { "乙", 5 }, { "乙尾", 10 }, { "丙", 11 }, { "出界", 30 } });
    struct Case {
        const char* label;
        Ids from, to;
        std::vector<TocNode> expected;
    };
    // A page is turned into a file and an offset within it, then numbered again in the new order.
    // In the moved case c takes 1-2, a 3-6 and b 7-12, so page 5, the first of b, becomes 7 and
    // page 11, the first of c, becomes 1. Page 30 lies beyond the 12 pages and is left alone.
    for (auto const& c : std::initializer_list<Case> {
             { "b taken out", { "a", "b", "c" }, { "a", "c" }, toc({ { "甲", 2 }, { "丙", 5 }, { "出界", 30 } }) },
             // The user's order of the entries stays, whatever pages they point at now.
             { "moved", { "a", "b", "c" }, { "c", "a", "b" },
                 toc({ { "甲", 4 }, { "乙", 7 }, { "乙尾", 12 }, { "丙", 1 }, { "出界", 30 } }) },
             { "first taken out", { "a", "b", "c" }, { "b", "c" },
                 toc({ { "乙", 1 }, { "乙尾", 6 }, { "丙", 7 }, { "出界", 30 } }) },
             // Numbering stops at a file of unknown size: what lies past it stays as it was.
             { "unknown file first", { "x", "a", "b", "c" }, { "x", "a", "c" }, before },
             { "file without pages", { "a", "empty", "b", "c" }, { "a", "empty", "c" },
                 toc({ { "甲", 2 }, { "乙", 5 }, { "乙尾", 10 }, { "丙", 11 }, { "出界", 30 } }) },
             { "no page counts", { "a", "b", "c" }, { "a", "c" }, before },
         }) {
        auto counts = std::string_view(c.label) == "no page counts" ? JobPageCounts {} : pages;
        EXPECT_EQ(move_toc_with_pages(before, c.from, c.to, counts), c.expected) << c.label;
    }
}

TEST_F(Membership, DetachReorderAndDeletionCarryTheEditedTableOfContents)
{
    // job_a: pages 1-4, job_b: 5-10, job_c: 11-12.
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, book, { "job_a", "job_b", "job_c" }).ok());
    ASSERT_TRUE(save_book_toc(*books, *jobs, profile, book, toc({ { "甲", 2 }, { "乙", 5 }, { "丙", 11 } })).ok());

    ASSERT_TRUE(reorder_book(*books, *jobs, profile, book, { "job_c", "job_a", "job_b" }).ok());
    // The order is now job_c 1-2, job_a 3-6, job_b 7-12, so 2 becomes 4, 5 becomes 7 and 11
    // becomes 1.
    EXPECT_EQ(on_disk(book).toc, toc({ { "甲", 4 }, { "乙", 7 }, { "丙", 1 } }));

    ASSERT_TRUE(detach_book_job(*books, *jobs, profile, book, "job_a").ok());
    // Without job_a, job_b starts at 3 and takes its entry along; the entry on job_a's page is
    // dropped.
    EXPECT_EQ(on_disk(book).toc, toc({ { "乙", 3 }, { "丙", 1 } }));

    // A deleted job: the counts are those from before the deletion.
    auto counts = job_page_counts(*jobs);
    jobs->with_records([](JobMap& m) { m.erase("job_c"); });
    // job_c can no longer be asked for its size, and without its 2 pages the entry at page 3 could
    // not be moved to 1.
    ASSERT_TRUE(books->forget_job("job_c", counts).ok());
    EXPECT_EQ(on_disk(book).job_ids, Ids { "job_b" });
    EXPECT_EQ(on_disk(book).toc, toc({ { "乙", 1 } }));

    // A book with the automatic table keeps none.
    auto plain = create("无目录");
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, plain, { "job_a", "job_cancel" }).ok());
    ASSERT_TRUE(detach_book_job(*books, *jobs, profile, plain, "job_a").ok());
    // The field must stay unset. An empty list would count as an edited table and hide the
    // automatic one.
    EXPECT_FALSE(on_disk(plain).toc);
}

} // namespace
} // namespace kelpa::testing
