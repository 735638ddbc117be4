#include "job_test_support.h"

#include "jobs/jobs_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace kelpa {
namespace {

using ::testing::StartsWith;
using testing::file_text;
using testing::make_job;
using testing::make_page;
using testing::TempDir;

constexpr char job_id[] = "job_0000000000000000000000000000e001";

Json block(Json id, Json text, Json box = Json::array({ 0, 0, 10, 10 }))
{
    return Json { { "id", std::move(id) }, { "text", std::move(text) }, { "box", std::move(box) } };
}

class EditTest : public ::testing::Test {
protected:
    EditTest()
        : m_store(m_dir.path() / "jobs")
    {
    }

    // Two finished pages; page 1 has three blocks, page 2 none yet.
    JobRecord two_pages(JobState state, std::string owner = "local")
    {
        auto record = make_job(job_id, state, "2020-01-01T00:00:00Z", std::move(owner));
        record.pages.push_back(make_page(1, JobState::Done, "ཀ\n\nཁ",
            Json::array({ block("b1", "ཀ"), block("b2", "ཁ"), block(3, "ག"), "not a block" })));
        record.pages.push_back(make_page(2, JobState::Failed, "", nullptr));
        record.total_pages = 2;
        record.done_pages = 1;
        recount_job_progress(record);
        return record;
    }
    void add(JobRecord record) { testing::insert_saved(m_store, std::move(record)); }
    JobRecord stored() { return *load_job(m_store, job_id, "local"); }

    TempDir m_dir;
    JobStore m_store;
};

enum class Command { JobText, PageText, Block };

Result<std::string> run(JobStore& store, Command command, std::string_view text, uint32_t page = 1,
    std::string_view block_id = "b1")
{
    switch (command) {
    case Command::JobText:
        return save_job_text(store, job_id, text);
    case Command::PageText:
        return save_page_text(store, "local", job_id, page, text);
    case Command::Block:
        return save_block(store, "local", job_id, page, block_id, text);
    }
    return fail("unreachable");
}

TEST_F(EditTest, StateMatrix)
{
    constexpr std::string_view ok = "";
    constexpr std::string_view running = "任务正在运行，无法编辑";
    constexpr std::string_view unfinished = "存储错误：任务尚未完成，无法编辑";
    struct Case {
        JobState state;
        std::string_view job_text, page_text, block;
    };
    for (auto const& c : std::initializer_list<Case> {
             { JobState::Queued, ok, ok, unfinished },
             { JobState::Running, ok, running, running },
             { JobState::Done, ok, ok, ok },
             { JobState::Failed, ok, ok, unfinished },
             { JobState::Cancelled, ok, ok, unfinished },
         }) {
        for (auto [command, expected] : { std::pair { Command::JobText, c.job_text },
                 std::pair { Command::PageText, c.page_text }, std::pair { Command::Block, c.block } }) {
            add(two_pages(c.state));
            std::string before = file_text(m_store.root() / job_id / "job.json");
            auto answer = run(m_store, command, "新文本");
            auto label = std::string(to_word(c.state)) + " command " + std::to_string(static_cast<int>(command));
            if (expected.empty()) {
                EXPECT_TRUE(answer) << label << ": " << answer.error();
            } else {
                ASSERT_FALSE(answer) << label;
                EXPECT_EQ(answer.error(), expected) << label;
                EXPECT_EQ(file_text(m_store.root() / job_id / "job.json"), before) << label;
                EXPECT_EQ(stored().updated_at, "2020-01-01T00:00:00Z") << label;
            }
        }
    }
}

TEST_F(EditTest, ByteLimitsAreCountedInUtf8)
{
    struct Case {
        Command command;
        std::string text;
        std::string_view refusal; // empty when accepted
    };
    std::string tibetan_over(1'700'000 * 3, '\0');
    for (size_t i = 0; i < tibetan_over.size(); i += 3)
        tibetan_over.replace(i, 3, "ཀ");
    for (auto const& c : std::initializer_list<Case> {
             { Command::JobText, std::string(5'000'000, 'a'), "" },
             { Command::JobText, std::string(5'000'001, 'a'), "文本超出长度限制" },
             { Command::JobText, tibetan_over, "文本超出长度限制" },
             { Command::PageText, std::string(5'000'000, 'a'), "" },
             { Command::PageText, std::string(5'000'001, 'a'), "文本超出长度限制" },
             { Command::PageText, tibetan_over, "文本超出长度限制" },
             { Command::Block, std::string(200'000, 'a'), "" },
             { Command::Block, std::string(200'001, 'a'), "文本块超出长度限制" },
         }) {
        add(two_pages(JobState::Done));
        auto answer = run(m_store, c.command, c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(answer) << c.text.size();
        } else {
            ASSERT_FALSE(answer) << c.text.size();
            EXPECT_EQ(answer.error(), c.refusal);
        }
    }
    // The limit comes first, before the job is looked for.
    EXPECT_EQ(save_page_text(m_store, "local", "job_missing", 1, std::string(5'000'001, 'a')).error(), "文本超出长度限制");
}

// Each refusal names what is missing: the job, or the page of a job that exists.
TEST_F(EditTest, MissingJobPageOrBlockIsNamed)
{
    auto other = two_pages(JobState::Done, "other");
    add(two_pages(JobState::Done));
    struct Case {
        std::string_view label;
        std::function<Result<std::string>()> call;
        std::string_view error;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "no job", [&] { return save_page_text(m_store, "local", "job_nope", 1, "x"); }, "任务不存在" },
             { "no job, text", [&] { return save_job_text(m_store, "job_nope", "x"); }, "任务不存在" },
             { "no job, block", [&] { return save_block(m_store, "local", "job_nope", 1, "b1", "x"); }, "任务不存在" },
             { "other profile", [&] { return save_page_text(m_store, "other", job_id, 1, "x"); }, "任务属于其他用户" },
             { "page 3 of 2", [&] { return save_page_text(m_store, "local", job_id, 3, "x"); }, "第 3 页不存在" },
             { "page 0", [&] { return save_page_text(m_store, "local", job_id, 0, "x"); }, "第 0 页不存在" },
             { "block page 3", [&] { return save_block(m_store, "local", job_id, 3, "b1", "x"); }, "第 3 页不存在" },
             { "number id", [&] { return save_block(m_store, "local", job_id, 1, "3", "x"); }, "第 1 页没有这个文本块" },
             { "id case", [&] { return save_block(m_store, "local", job_id, 1, "B1", "x"); }, "第 1 页没有这个文本块" },
             { "lines null", [&] { return save_block(m_store, "local", job_id, 2, "b1", "x"); }, "第 2 页没有这个文本块" },
         }) {
        auto answer = c.call();
        ASSERT_FALSE(answer) << c.label;
        EXPECT_EQ(answer.error(), c.error) << c.label;
    }
    EXPECT_EQ(stored().updated_at, "2020-01-01T00:00:00Z");
}

TEST_F(EditTest, PageEditRebuildsTheJobTextAndKeepsTheBlocks)
{
    add(two_pages(JobState::Failed));
    auto answer = save_page_text(m_store, "local", job_id, 2, "  ང  ");
    ASSERT_TRUE(answer) << answer.error();
    auto record = stored();
    // The answer is the whole record in its stored keys.
    EXPECT_EQ(*answer, job_record_to_json(record, JsonStyle::Compact));
    EXPECT_EQ(record.pages[1].text, "  ང  ");
    EXPECT_EQ(record.pages[1].state, JobState::Failed);
    EXPECT_EQ(record.text, "ཀ\n\nཁ\n\nང");
    EXPECT_EQ(record.done_pages, 1u);
    EXPECT_NE(record.updated_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(file_text(m_store.root() / job_id / "job.json"), job_record_to_json(record));

    // Blanks are stored as the page text and left out of the job text.
    ASSERT_TRUE(save_page_text(m_store, "local", job_id, 1, " \u3000 "));
    record = stored();
    EXPECT_EQ(record.pages[0].text, " \u3000 ");
    EXPECT_EQ(record.pages[0].lines.at(0).at("text"), "ཀ");
    EXPECT_EQ(record.text, "ང");
}

TEST_F(EditTest, BlockEditRewritesPageAndJobText)
{
    auto record = two_pages(JobState::Done);
    // A second element with the id b1 takes the text as well.
    record.pages[0].lines.push_back(Json { { "id", "b1" }, { "box", Json::array({ 5, 5, 6, 6 }) } });
    add(record);
    ASSERT_TRUE(save_page_text(m_store, "local", job_id, 1, "整页改正"));

    auto answer = save_block(m_store, "local", job_id, 1, "b1", "  ཀྱ  ");
    ASSERT_TRUE(answer) << answer.error();
    auto changed = stored();
    EXPECT_EQ(*answer, job_record_to_json(changed, JsonStyle::Compact));
    auto const& lines = changed.pages[0].lines;
    EXPECT_EQ(lines.at(0), block("b1", "  ཀྱ  "));
    EXPECT_EQ(lines.at(1), block("b2", "ཁ"));
    EXPECT_EQ(lines.at(2), block(3, "ག"));
    EXPECT_EQ(lines.at(3), "not a block");
    EXPECT_EQ(lines.at(4), (Json { { "id", "b1" }, { "text", "  ཀྱ  " }, { "box", Json::array({ 5, 5, 6, 6 }) } }));
    // The whole-page edit is replaced by the blocks; texts stay untrimmed in the
    // page and trimmed in the job.
    EXPECT_EQ(changed.pages[0].text, "  ཀྱ  \n\nཁ\n\nག\n\n  ཀྱ  ");
    EXPECT_EQ(changed.text, "ཀྱ  \n\nཁ\n\nག\n\n  ཀྱ");

    // A blank block is left out of the page text.
    ASSERT_TRUE(save_block(m_store, "local", job_id, 1, "b2", " \n"));
    EXPECT_EQ(stored().pages[0].text, "  ཀྱ  \n\nག\n\n  ཀྱ  ");
}

TEST_F(EditTest, PageAndBlockEditsMarkThePageAsChangedByHandOnlyWhenTheTextChanges)
{
    add(two_pages(JobState::Done));
    struct Case {
        const char* label;
        Command command;
        uint32_t page;
        std::string_view block, text;
        bool page1, page2;
    };
    // Applied in order on the same job.
    for (auto const& c : std::initializer_list<Case> {
             { "same page text", Command::PageText, 2, "", "", false, false },
             { "same block text", Command::Block, 1, "b1", "ཀ", false, false },
             { "job text", Command::JobText, 1, "", "全文", false, false },
             { "changed block", Command::Block, 1, "b2", "ཁྱ", true, false },
             { "changed page text", Command::PageText, 2, "", "ང", true, true },
             { "back to the old text", Command::PageText, 2, "", "", true, true },
         }) {
        ASSERT_TRUE(run(m_store, c.command, c.text, c.page, c.block)) << c.label;
        auto record = stored();
        EXPECT_EQ(record.pages[0].edited, c.page1) << c.label;
        EXPECT_EQ(record.pages[1].edited, c.page2) << c.label;
        EXPECT_EQ(job_summary(record).edited_pages, (c.page1 ? 1u : 0u) + (c.page2 ? 1u : 0u)) << c.label;
    }
    EXPECT_NE(file_text(m_store.root() / job_id / "job.json").find("\"edited\": true"), std::string::npos);
}

TEST_F(EditTest, JobTextEditTouchesNoPageAndIsReplacedByTheNextPageEdit)
{
    add(two_pages(JobState::Running));
    auto answer = save_job_text(m_store, job_id, "整篇改正");
    ASSERT_TRUE(answer) << answer.error();
    auto record = stored();
    EXPECT_EQ(*answer, job_summary_to_json(job_summary(record)));
    EXPECT_EQ(record.text, "整篇改正");
    EXPECT_EQ(record.pages[0].text, "ཀ\n\nཁ");
    EXPECT_EQ(record.state, JobState::Running);

    // The runner's next page result rebuilds the text from the pages.
    ASSERT_TRUE(update_job(m_store, job_id, [](JobRecord& r) { recount_job_progress(r); }));
    EXPECT_EQ(stored().text, "ཀ\n\nཁ");
}

TEST_F(EditTest, EveryEditStampsUpdatedAtEvenWithTheSameText)
{
    for (auto command : { Command::JobText, Command::PageText, Command::Block }) {
        add(two_pages(JobState::Done));
        auto same = command == Command::JobText ? std::string("ཀ\n\nཁ") : std::string("ཀ");
        ASSERT_TRUE(run(m_store, command, same));
        EXPECT_NE(stored().updated_at, "2020-01-01T00:00:00Z");
    }
}

TEST_F(EditTest, AFailedWriteAnswersTheStorageErrorAndForgetsTheEdit)
{
    add(two_pages(JobState::Done));
    fs::create_directories(m_store.root() / job_id / save_temp_name(job_id) / "blocker");
    std::string before = file_text(m_store.root() / job_id / "job.json");
    auto answer = save_page_text(m_store, "local", job_id, 1, "改正");
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), StartsWith("存储错误："));
    // What the user is shown is what the disk holds.
    auto shown = get_job(m_store, "local", job_id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(parse_job_record(*shown)->pages[0].text, parse_job_record(before)->pages[0].text);
    EXPECT_EQ(file_text(m_store.root() / job_id / "job.json"), before);
}

// Two large page edits once made a record the next start refused to read, and
// the job vanished with it. An edit that would pass the load limit is refused.
TEST(EditSizeLimit, AnEditThatWouldMakeTheRecordTooLargeToLoadIsRefused)
{
    TempDir dir;
    auto record = make_job(job_id, JobState::Done);
    record.pages.push_back(make_page(1, JobState::Done, "ཀ", Json::array({ block("b1", "ཀ") })));
    record.pages.push_back(make_page(2, JobState::Done, "ཁ"));
    recount_job_progress(record);
    const uint64_t limit = job_record_to_json(record).size() + 2000;
    JobStore store(dir.path() / "jobs", limit);
    testing::insert_saved(store, record);
    std::string before = file_text(store.root() / job_id / "job.json");

    // Each text alone fits the limit; a page edit counts in the page and in the
    // job text, a block edit in the block as well.
    struct Case {
        Command command;
        size_t size;
    };
    for (auto const& c :
        { Case { Command::JobText, 2500 }, Case { Command::PageText, 1500 }, Case { Command::Block, 1000 } }) {
        SCOPED_TRACE(static_cast<int>(c.command));
        auto answer = run(store, c.command, std::string(c.size, 'k'));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), fmt::format("存储错误：任务记录将超过大小上限（{} 字节），修改未保存", limit));
        EXPECT_EQ(file_text(store.root() / job_id / "job.json"), before);
        EXPECT_EQ(job_record_to_json(*load_job(store, job_id, "local")), before);
    }
    ASSERT_TRUE(run(store, Command::PageText, std::string(500, 'k')));
    EXPECT_LE(fs::file_size(store.root() / job_id / "job.json"), limit);

    // What was written loads again under the same limit.
    JobStore reopened(store.root(), limit);
    ASSERT_TRUE(load_job_store(reopened, "local"));
    EXPECT_EQ(load_job(reopened, job_id, "local")->pages.at(0).text, std::string(500, 'k'));

    // Limits of whole mebibytes read as such.
    JobStore mebibyte(dir.path() / "jobs", 1024 * 1024);
    testing::insert_saved(mebibyte, record);
    EXPECT_EQ(run(mebibyte, Command::JobText, std::string(1024 * 1024, 'k')).error(),
        "存储错误：任务记录将超过大小上限（1 MB），修改未保存");
}

// The worker marks the job running and back again while edits come in. The
// state an edit checks must be the state it changes: an accepted page edit can
// never land on a running job (whose runner would overwrite it). A stress test:
// a check made in a separate locked step before the change fails it only when
// the scheduling hits the gap between the two steps.
TEST_F(EditTest, EditsCheckTheStateInTheSameLockedStepAsTheChange)
{
    add(two_pages(JobState::Done));
    std::atomic<bool> stop { false };
    std::thread worker([&] {
        while (!stop) {
            m_store.with_records([](JobMap& records) { records.at(job_id).state = JobState::Running; });
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            m_store.with_records([](JobMap& records) { records.at(job_id).state = JobState::Done; });
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // Run until enough edits got through, whatever the scheduling.
    int accepted = 0;
    for (int i = 0; i < 200'000 && accepted < 300; ++i) {
        auto answer = set_page_text(m_store, "local", job_id, 1, "改正 " + std::to_string(i));
        if (answer) {
            ++accepted;
            EXPECT_NE(answer->state, JobState::Running);
        } else {
            EXPECT_EQ(answer.error(), JobError::running(JobError::Refused::Edit));
        }
        auto block = set_block_text(m_store, "local", job_id, 1, "b1", "改正");
        if (block) {
            ++accepted;
            EXPECT_EQ(block->state, JobState::Done);
        }
    }
    stop = true;
    worker.join();
}

TEST(BlockTexts, JoinTheNonBlankStringTextsOfTheElements)
{
    EXPECT_EQ(join_block_texts(nullptr), "");
    EXPECT_EQ(join_block_texts(Json::object()), "");
    EXPECT_EQ(join_block_texts(Json::array({ block("a", " x "), block("b", 3), block("c", ""), block("d", "\u2003"),
                  Json { { "id", "e" } }, "y", block("f", "z") })),
        " x \n\nz");
}

// A recognised line: the engine's element, naming the layout block it was read in.
Json line(std::string_view id, Json text, Json layout_block)
{
    return Json { { "id", id }, { "text", std::move(text) }, { "block", std::move(layout_block) } };
}

TEST(BlockTexts, LinesOfOneLayoutBlockJoinByALineFeedBlocksByABlankLine)
{
    struct Case {
        std::string_view label;
        Json lines;
        std::string_view text;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "two blocks", Json::array({ line("l1", "ཀ", "r1b1"), line("l2", "ཁ", "r1b1"), line("l3", "ག", "r2b1") }),
                 "ཀ\nཁ\n\nག" },
             // A blank line leaves its neighbours of the same block joined by a line feed.
             { "blank inside a block",
                 Json::array({ line("l1", "ཀ", "r1b1"), line("l2", " ", "r1b1"), line("l3", "ཁ", "r1b1") }), "ཀ\nཁ" },
             // The same block again after another one is a block of its own.
             { "block comes back",
                 Json::array({ line("l1", "ཀ", "b"), line("l2", "ཁ", "c"), line("l3", "ག", "b") }), "ཀ\n\nཁ\n\nག" },
             // Elements without a block name, or with one that is not a string, stand alone.
             { "no block names",
                 Json::array({ line("l1", "ཀ", nullptr), line("l2", "ཁ", nullptr), line("l3", "ག", 7), line("l4", "ང", 7) }),
                 "ཀ\n\nཁ\n\nག\n\nང" },
             { "untrimmed", Json::array({ line("l1", " ཀ ", "b"), line("l2", "ཁ ", "b") }), " ཀ \nཁ " },
         }) {
        EXPECT_EQ(join_block_texts(c.lines), c.text) << c.label;
    }
}

// The page text after a block edit is the page text recognition built, with
// the edited line replaced: the page's line structure survives the edit.
TEST_F(EditTest, ABlockEditKeepsThePageTextAsRecognitionBuiltIt)
{
    auto record = make_job(job_id, JobState::Done, "2020-01-01T00:00:00Z", "local");
    record.pages.push_back(make_page(1, JobState::Done, "ཤེས་རབ།\n༡\n\nཀ་ཁ།\nག་ང།\nཅ་ཆ།",
        Json::array({ line("l1", "ཤེས་རབ།", "r1b1"), line("l2", "༡", "r1b1"), line("l3", "ཀ་ཁ།", "r2b1"),
            line("l4", "ག་ང།", "r2b1"), line("l5", "ཅ་ཆ།", "r2b1") })));
    record.total_pages = 1;
    recount_job_progress(record);
    add(record);

    ASSERT_TRUE(save_block(m_store, "local", job_id, 1, "l4", "ག་ང་ཅ།"));
    EXPECT_EQ(stored().pages[0].text, "ཤེས་རབ།\n༡\n\nཀ་ཁ།\nག་ང་ཅ།\nཅ་ཆ།");
    EXPECT_EQ(stored().text, "ཤེས་རབ།\n༡\n\nཀ་ཁ།\nག་ང་ཅ།\nཅ་ཆ།");
}

} // namespace
} // namespace kelpa
