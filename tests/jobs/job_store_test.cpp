#include "job_test_support.h"

#include "base/log.h"
#include "jobs/jobs_internal.h"
#include "support/file_size_limit.h"
#include "support/folder_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelpa {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::file_text;
using testing::FileSizeLimit;
using testing::folder_names;
using testing::make_job;
using testing::make_page;
using testing::TempDir;

constexpr char job_a[] = "job_000000000000000000000000000000aa";
constexpr char job_b[] = "job_000000000000000000000000000000bb";
constexpr char job_c[] = "job_000000000000000000000000000000cc";

class StoreTest : public ::testing::Test {
protected:
    StoreTest()
        : m_store(m_dir.path() / "jobs")
    {
    }
    fs::path folder(std::string_view id) const { return m_store.root() / std::string(id); }

    TempDir m_dir;
    JobStore m_store;
};

TEST_F(StoreTest, LoadJobChecksExistenceBeforeOwner)
{
    testing::insert_saved(m_store, make_job(job_a, JobState::Done));
    testing::insert_saved(m_store, make_job(job_b, JobState::Done, "2024-05-01T08:30:00Z", "other"));
    struct Case {
        std::string_view id;
        std::string_view owner;
        std::optional<JobError> error;
    };
    for (auto const& c : std::initializer_list<Case> {
             { job_a, "local", std::nullopt },
             { job_a, "Local", JobError::forbidden() }, // owners compare exactly
             { job_b, "local", JobError::forbidden() },
             { job_c, "local", JobError::not_found() },
             { job_c, "other", JobError::not_found() },
         }) {
        auto loaded = load_job(m_store, c.id, c.owner);
        if (c.error) {
            ASSERT_FALSE(loaded) << c.id;
            EXPECT_EQ(loaded.error(), *c.error) << c.id;
        } else {
            ASSERT_TRUE(loaded) << c.id;
            EXPECT_EQ(loaded->id, c.id);
        }
    }
}

TEST_F(StoreTest, ErrorTexts)
{
    EXPECT_EQ(JobError::not_found().text(), "任务不存在");
    EXPECT_EQ(JobError::forbidden().text(), "任务属于其他用户");
    EXPECT_EQ(JobError::running().text(), "任务正在运行，无法删除");
    EXPECT_EQ(JobError::running(JobError::Refused::Edit).text(), "任务正在运行，无法编辑");
    EXPECT_EQ(JobError::running(JobError::Refused::Retry).text(), "任务正在运行，无法重试");
    EXPECT_EQ(JobError::storage("磁盘已满").text(), "存储错误：磁盘已满");
    EXPECT_EQ(JobError::corrupt("记录过大").text(), "任务记录损坏：记录过大");
    EXPECT_EQ(JobError::page_not_found(3).text(), "第 3 页不存在");
    EXPECT_EQ(JobError::block_not_found(1).text(), "第 1 页没有这个文本块");
}

TEST_F(StoreTest, ListIsTheOwnersJobsNewestFirst)
{
    EXPECT_TRUE(list_job_summaries(m_store, "local").empty());
    testing::insert_saved(m_store, make_job(job_a, JobState::Done, "2024-05-01T08:30:00Z"));
    testing::insert_saved(m_store, make_job(job_b, JobState::Queued, "2024-05-01T08:30:01Z"));
    testing::insert_saved(m_store, make_job(job_c, JobState::Done, "2025-01-01T00:00:00Z", "other"));
    std::vector<std::string> ids;
    for (auto const& s : list_job_summaries(m_store, "local"))
        ids.push_back(s.id);
    EXPECT_THAT(ids, ElementsAre(job_b, job_a));
}

TEST_F(StoreTest, SaveJobWritesThePrettyStoredFormIntoTheRecordsOwnFolder)
{
    auto record = make_job(job_a, JobState::Done);
    record.pages.push_back(make_page(1, JobState::Done, "ཀ", Json::array({ Json { { "id", "b1" }, { "text", "ཀ" } } })));
    // The map key plays no part: the folder is the record's id.
    m_store.with_records([&](JobMap& records) { records.emplace("some-other-key", record); });
    ASSERT_TRUE(save_job(m_store, record));
    std::string text = file_text(folder(job_a) / "job.json");
    EXPECT_EQ(text, job_record_to_json(record));
    EXPECT_THAT(text, StartsWith("{\n  \"id\": \"job_000000000000000000000000000000aa\",\n  \"owner\": \"local\","));
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(fs::exists(folder(job_a) / save_temp_name(job_a)));
    EXPECT_FALSE(fs::exists(folder("some-other-key")));

    // A deleted folder, and its missing parents, are made again.
    fs::remove_all(m_store.root());
    ASSERT_TRUE(save_job(m_store, record));
    EXPECT_EQ(file_text(folder(job_a) / "job.json"), text);
}

TEST_F(StoreTest, UpdateJobChangesStampsWritesAndHandsOutAClone)
{
    auto record = make_job(job_a, JobState::Done, "2020-01-01T00:00:00Z");
    testing::insert_saved(m_store, record);
    auto changed = update_job(m_store, job_a, [](JobRecord& r) { r.name = "新名字"; });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "新名字");
    EXPECT_NE(changed->updated_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(changed->created_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(file_text(folder(job_a) / "job.json"), job_record_to_json(*changed));
    // The answer is a copy: changing it changes nothing in the store.
    changed->name = "改了副本";
    EXPECT_EQ(load_job(m_store, job_a, "local")->name, "新名字");

    auto missing = update_job(m_store, job_b, [](JobRecord& r) { r.name = "x"; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), JobError::not_found());
    EXPECT_FALSE(fs::exists(folder(job_b)));
}

TEST_F(StoreTest, ARefusingChangeWritesNothing)
{
    auto record = make_job(job_a, JobState::Done, "2020-01-01T00:00:00Z");
    testing::insert_saved(m_store, record);
    std::string before = file_text(folder(job_a) / "job.json");
    auto refused = try_update_job(m_store, job_a, [](JobRecord&) -> Result<void, JobError> { return Failure(JobError::running()); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), JobError::running());
    EXPECT_EQ(load_job(m_store, job_a, "local")->updated_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(file_text(folder(job_a) / "job.json"), before);
}

// Write failures made with the file system's own rules (the tests may run as
// root, so permissions would not stop anything).
struct WriteFailure {
    std::string_view name;
    std::function<void(const fs::path& folder)> arrange;
    bool old_record_stays; // job.json still holds the record before the change
};

class SaveFailure : public StoreTest, public ::testing::WithParamInterface<WriteFailure> { };

TEST_P(SaveFailure, AnswersAStorageErrorAndLosesNothingOnDisk)
{
    testing::insert_saved(m_store, make_job(job_a, JobState::Done));
    testing::insert_saved(m_store, make_job(job_b, JobState::Done));
    std::string before = file_text(folder(job_a) / "job.json");
    std::string neighbour = file_text(folder(job_b) / "job.json");
    GetParam().arrange(folder(job_a));

    auto changed = update_job(m_store, job_a, [](JobRecord& r) { r.text = "改正后的文本"; });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, JobError::Kind::Storage);
    EXPECT_THAT(changed.error().text(), StartsWith("存储错误："));
    // Memory keeps what the disk has.
    EXPECT_EQ(load_job(m_store, job_a, "local")->text, "");
    if (GetParam().old_record_stays) {
        EXPECT_EQ(file_text(folder(job_a) / "job.json"), before);
    }
    EXPECT_EQ(file_text(folder(job_b) / "job.json"), neighbour);

    // Once the obstacle is gone the next write carries its own change only.
    if (fs::is_regular_file(folder(job_a))) {
        fs::remove(folder(job_a));
    } else {
        fs::remove_all(folder(job_a) / save_temp_name(job_a));
        if (fs::is_directory(folder(job_a) / "job.json"))
            fs::remove_all(folder(job_a) / "job.json");
    }
    auto again = update_job(m_store, job_a, [](JobRecord& r) { r.name = "再改"; });
    ASSERT_TRUE(again) << again.error().text();
    auto on_disk = parse_job_record(file_text(folder(job_a) / "job.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->text, "");
    EXPECT_EQ(on_disk->name, "再改");
}

INSTANTIATE_TEST_SUITE_P(Structural, SaveFailure,
    ::testing::Values(
        // The final rename cannot replace a folder that has contents.
        WriteFailure { "JobJsonIsAFolder",
            [](const fs::path& folder) {
                fs::remove(folder / "job.json");
                fs::create_directories(folder / "job.json" / "blocker");
            },
            false },
        // The temporary file cannot be created where a folder stands.
        WriteFailure { "TempIsAFolder",
            [](const fs::path& folder) { fs::create_directories(folder / save_temp_name(job_a) / "blocker"); }, true },
        // The job folder cannot be made where a plain file stands.
        WriteFailure { "FolderIsAFile",
            [](const fs::path& folder) {
                fs::remove_all(folder);
                ASSERT_TRUE(write_file(folder, "x"));
            },
            false }),
    [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

TEST_F(StoreTest, AFailedWriteLeavesNoTemporaryFile)
{
    testing::insert_saved(m_store, make_job(job_a, JobState::Done));
    std::string before = file_text(folder(job_a) / "job.json");
    {
        // The disk takes no more bytes: the temporary file cannot be written.
        FileSizeLimit full(64);
        auto refused = update_job(m_store, job_a, [](JobRecord& r) { r.text = "x"; });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "存储错误：" + os_error_text(EFBIG));
    }
    EXPECT_EQ(folder_names(folder(job_a)), std::vector<std::string> { "job.json" });
    EXPECT_EQ(file_text(folder(job_a) / "job.json"), before);

    // Written and synced, but the rename cannot replace a folder with contents.
    fs::remove(folder(job_a) / "job.json");
    fs::create_directories(folder(job_a) / "job.json" / "blocker");
    ASSERT_FALSE(update_job(m_store, job_a, [](JobRecord& r) { r.text = "x"; }));
    EXPECT_EQ(folder_names(folder(job_a)), std::vector<std::string> { "job.json" });
    EXPECT_TRUE(fs::is_directory(folder(job_a) / "job.json" / "blocker"));
}

// ---- The page results of a run ---------------------------------------------

class DeferredWrites : public StoreTest {
protected:
    DeferredWrites()
    {
        auto record = make_job(job_a, JobState::Running);
        for (uint32_t index = 1; index <= 3; ++index)
            record.pages.push_back(make_page(index, JobState::Queued, ""));
        record.total_pages = 3;
        testing::insert_saved(m_store, record);
    }
    static std::function<void(JobRecord&)> page_done(uint32_t index)
    {
        return [index](JobRecord& record) {
            record.pages.at(index - 1).state = JobState::Done;
            record.pages.at(index - 1).text = "第" + std::to_string(index) + "页";
            recount_job_progress(record);
        };
    }
    JobRecord on_disk() { return parse_job_record(file_text(folder(job_a) / "job.json")).value(); }
    JobRecord in_memory() { return load_job(m_store, job_a, "local").value(); }
};

TEST_F(DeferredWrites, ShowEachPageAtOnceAndWriteAtMostOnceAnInterval)
{
    DeferredJobWrites writes(m_store, job_a, std::chrono::hours(1));
    ASSERT_TRUE(writes.change(page_done(1)));
    // Shown at once, not yet written.
    EXPECT_EQ(in_memory().done_pages, 1u);
    EXPECT_EQ(on_disk().done_pages, 0u);
    // A running job's pages wait for the end of its run...
    ASSERT_TRUE(writes.flush());
    EXPECT_EQ(on_disk().done_pages, 0u);
    ASSERT_TRUE(finish_job_run(m_store, job_a, JobState::Done, std::nullopt));
    // ... whose write carries them with the final state.
    EXPECT_EQ(on_disk().state, JobState::Done);
    EXPECT_EQ(on_disk().done_pages, 1u);
    EXPECT_EQ(on_disk().text, "第1页");

    // Every change is written once the interval has passed.
    m_store.with_records([](JobMap& records) { records.at(job_a).state = JobState::Running; });
    DeferredJobWrites every(m_store, job_a, std::chrono::milliseconds(0));
    ASSERT_TRUE(every.change(page_done(2)));
    EXPECT_EQ(on_disk().done_pages, 2u);
    EXPECT_EQ(file_text(folder(job_a) / "job.json"), job_record_to_json(in_memory()));

    // A job no longer running (cancelled meanwhile) gets its pages from the flush.
    DeferredJobWrites cancelled(m_store, job_a, std::chrono::hours(1));
    ASSERT_TRUE(cancelled.change(page_done(3)));
    m_store.with_records([](JobMap& records) { records.at(job_a).state = JobState::Cancelled; });
    ASSERT_TRUE(cancelled.flush());
    EXPECT_EQ(on_disk().done_pages, 3u);
    EXPECT_EQ(on_disk().state, JobState::Cancelled);

    // A job that is gone is NotFound, and nothing is written.
    DeferredJobWrites gone(m_store, job_b);
    EXPECT_EQ(gone.change(page_done(1)).error(), JobError::not_found());
    EXPECT_FALSE(fs::exists(folder(job_b)));
}

TEST_F(DeferredWrites, ALargerRecordWaitsLongerForItsNextWrite)
{
    // At one byte a second a record of a few hundred bytes pays for itself only
    // after minutes: the first change is written, the next waits.
    DeferredJobWrites paced(m_store, job_a, std::chrono::milliseconds(0), 1);
    ASSERT_TRUE(paced.change(page_done(1)));
    EXPECT_EQ(on_disk().done_pages, 1u);
    ASSERT_TRUE(paced.change(page_done(2)));
    EXPECT_EQ(in_memory().done_pages, 2u);
    EXPECT_EQ(on_disk().done_pages, 1u);

    // Without a rate every change whose interval has passed is written.
    DeferredJobWrites unpaced(m_store, job_a, std::chrono::milliseconds(0), 0);
    for (uint32_t page = 2; page <= 3; ++page) {
        ASSERT_TRUE(unpaced.change(page_done(page)));
        EXPECT_EQ(on_disk().done_pages, page);
    }
}

TEST_F(DeferredWrites, ARefusedWriteTakesMemoryBackToTheDisk)
{
    DeferredJobWrites writes(m_store, job_a, std::chrono::hours(1));
    ASSERT_TRUE(writes.change(page_done(1)));
    ASSERT_TRUE(writes.change(page_done(2)));
    EXPECT_EQ(in_memory().done_pages, 2u);
    m_store.with_records([](JobMap& records) { records.at(job_a).state = JobState::Cancelled; });
    {
        FileSizeLimit full(64);
        auto refused = writes.flush();
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().text(), StartsWith("存储错误："));
    }
    // Neither page is shown: the disk never had them. The state is the disk's too.
    auto shown = in_memory();
    EXPECT_EQ(shown.done_pages, 0u);
    EXPECT_EQ(shown.pages.at(0).state, JobState::Queued);
    EXPECT_EQ(shown.state, JobState::Running);
    EXPECT_EQ(file_text(folder(job_a) / "job.json"), job_record_to_json(shown));
    EXPECT_EQ(folder_names(folder(job_a)), std::vector<std::string> { "job.json" });

    // The same through a change whose interval has passed.
    DeferredJobWrites every(m_store, job_a, std::chrono::milliseconds(0));
    {
        FileSizeLimit full(64);
        ASSERT_FALSE(every.change(page_done(3)));
    }
    EXPECT_EQ(in_memory().done_pages, 0u);
    EXPECT_EQ(in_memory().pages.at(2).state, JobState::Queued);
}

TEST_F(DeferredWrites, AnEndThatCannotBeWrittenIsShownAndMarkedForTheNextStart)
{
    DeferredJobWrites writes(m_store, job_a, std::chrono::hours(1));
    ASSERT_TRUE(writes.change(page_done(1)));
    LogCapture log;
    {
        FileSizeLimit full(64);
        auto refused = finish_job_run(m_store, job_a, JobState::Done, "1 页未识别成功");
        ASSERT_FALSE(refused);
    }
    // The window shows the job ended, failed, and why; the pages are the disk's.
    std::string reason = "任务结果未能保存：存储错误：" + os_error_text(EFBIG);
    auto shown = in_memory();
    EXPECT_EQ(shown.state, JobState::Failed);
    EXPECT_EQ(shown.error, "1 页未识别成功；" + reason);
    EXPECT_EQ(shown.done_pages, 0u);
    EXPECT_EQ(on_disk().state, JobState::Running);
    EXPECT_EQ(log.with_message("无法写入任务状态").size(), 1u);
    // The mark is there, with as much of the message as the disk took; no
    // temporary file is left.
    EXPECT_EQ(folder_names(folder(job_a)), (std::vector<std::string> { "job.ended", "job.json" }));
    std::string mark = file_text(folder(job_a) / "job.ended");
    EXPECT_EQ(mark.size(), 64u);
    EXPECT_TRUE(("1 页未识别成功；" + reason + "\n").starts_with(mark)) << mark;

    // A job no longer running is not touched by the end of a run.
    EXPECT_TRUE(finish_job_run(m_store, job_a, JobState::Done, std::nullopt));
    EXPECT_EQ(in_memory().state, JobState::Failed);
    // The next successful write says it all, and the mark goes.
    ASSERT_TRUE(update_job(m_store, job_a, [](JobRecord& r) { r.name = "再改"; }));
    EXPECT_EQ(folder_names(folder(job_a)), std::vector<std::string> { "job.json" });
    EXPECT_EQ(on_disk().state, JobState::Failed);
}

TEST(JobProgress, RecountsDonePagesAndRebuildsTheText)
{
    auto record = make_job(job_a, JobState::Running);
    record.pages = {
        make_page(2, JobState::Done, "  ཀ་ཁ  \n"),
        make_page(1, JobState::Failed, "\u3000\u00a0"), // Unicode blanks only
        make_page(3, JobState::Done, ""),
        make_page(4, JobState::Queued, "\tག"),
    };
    record.text = "用户的整篇文本";
    recount_job_progress(record);
    EXPECT_EQ(record.done_pages, 2u);
    // List order, not index order; trimmed; blanks left out.
    EXPECT_EQ(record.text, "ཀ་ཁ\n\nག");
    EXPECT_THAT(nonempty_page_texts(record.pages), ElementsAre("ཀ་ཁ", "ག"));
    EXPECT_TRUE(nonempty_page_texts({}).empty());
}

TEST(PageCountWarning, IsAWarnEventOfTheRunner)
{
    LogCapture log;
    emit_page_count_warning("OCR 引擎响应超时", job_a);
    auto events = log.with_message("无法读取页数，按单页处理");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Warn);
    EXPECT_EQ(events[0].target, "kelpa_ocr_lib::runner");
    EXPECT_EQ(events[0].field_value("error"), "OCR 引擎响应超时");
    EXPECT_EQ(events[0].field_value("id"), job_a);
}

} // namespace
} // namespace kelpa
