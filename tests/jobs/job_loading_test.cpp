/*
 * Opens a job store over a prepared folder and checks three results: which jobs are in memory,
 * what changed on disk, and what was logged. LoadingTree works on a copy of a stored example tree,
 * while EmptyRoot starts with no jobs folder and lets a test write its own records. A test first
 * sets up files, environment and LogCapture, then opens the store, since loading does the
 * renaming, deleting, rewriting and logging under test. Assertions then go through load_job or
 * list_job_summaries, the folder itself and the captured log fields. Messages are compared as
 * exact text, so rewording one in the loader breaks tests here.
 */
#include "job_test_support.h"

#include "base/log.h"
#include "jobs/jobs_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::file_text;
using testing::ScopedEnvironment;
using testing::TempDir;

// Folder names in the tree. An id is "job_" and 32 hexadecimal digits, 36 characters in all, and
// the endings a001 to a009 keep the sorted order easy to read in assertions.
constexpr char good[] = "job_0000000000000000000000000000a001";
constexpr char running[] = "job_0000000000000000000000000000a002";
constexpr char other_profile[] = "job_0000000000000000000000000000a003";
constexpr char bad_json[] = "job_0000000000000000000000000000a004";
constexpr char no_record[] = "job_0000000000000000000000000000a005";
constexpr char expiring[] = "job_0000000000000000000000000000a006";
// The extension is part of this constant, so joining it to the root gives the set-aside folder
// directly. Asking the store for the job takes the bare id instead.
constexpr char set_aside[] = "job_0000000000000000000000000000a007.corrupt";
constexpr char foreign_id[] = "job_0000000000000000000000000000a008";
constexpr char path_id[] = "job_0000000000000000000000000000a009";

// A copy of tests/data/jobs/tree: every kind of entry the loader meets.
class LoadingTree : public ::testing::Test {
protected:
    LoadingTree()
    {
        // Loading renames and deletes folders, so each test needs its own copy; working on the
        // source tree would change the data for the next test. The member m_dir is already built
        // when this body runs.
        fs::copy(fs::path(KELPA_TEST_DATA_DIR) / "jobs" / "tree", root(), fs::copy_options::recursive);
    }
    fs::path root() const { return m_dir.path() / "jobs"; }
    std::vector<std::string> keys(JobStore& store)
    {
        // The keys are copied out inside the callback, so the result holds no reference into the
        // map after it returns. They come in map order, which lets a test compare them with
        // ElementsAre.
        return store.with_records([](JobMap& records) {
            std::vector<std::string> out;
            for (auto const& [key, record] : records)
                out.push_back(key);
            return out;
        });
    }
    // Gives one value for each record and keeps duplicates, so a matcher on the result also
    // notices a folder that was reported twice.
    std::vector<std::string> field_values(const std::vector<LogRecord>& records, std::string_view name)
    {
        std::vector<std::string> out;
        for (auto const& r : records)
            out.push_back(r.field_value(name));
        return out;
    }

    TempDir m_dir;
};

TEST_F(LoadingTree, LoadsTheProfilesReadableJobsAndSetsAsideTheRest)
{
    // A null value stands for no retention setting. The expiry checks below depend on it: with
    // "24", as in the retention test, the stored expiry would be kept.
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", nullptr);
    // These texts must be read before the store is opened, because opening is the step that could
    // rewrite the files.
    std::string other_before = file_text(root() / other_profile / "job.json");
    std::string running_before = file_text(root() / running / "job.json");
    std::string set_aside_before = file_text(root() / set_aside / "job.json");
    // Must exist before open_job_store, as the messages checked at the end are logged while it
    // runs.
    LogCapture log;

    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store) << store.error().text();

    // The order matters here: a001, a002, a006. The job of the other profile is missing from the
    // map itself, not just refused on lookup.
    EXPECT_THAT(keys(**store), ElementsAre(good, running, expiring));

    // The interrupted job is queued again, in memory only.
    auto requeued = load_job(**store, running, "local");
    ASSERT_TRUE(requeued);
    EXPECT_EQ(requeued->state, JobState::Queued);
    EXPECT_EQ(requeued->error, "上次运行被中断，已重新排队");
    // Queueing the job again keeps the progress it had made; the finished page is still counted.
    EXPECT_EQ(requeued->done_pages, 1u);
    EXPECT_EQ(requeued->updated_at, "2024-05-01T08:30:00Z");
    EXPECT_EQ(file_text(root() / running / "job.json"), running_before);

    // Without retention the expiry is cleared and written back through job.tmp.
    auto cleared = load_job(**store, expiring, "local");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->expires_at, 0);
    auto on_disk = parse_job_record(file_text(root() / expiring / "job.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->expires_at, 0);
    // Comparing whole texts shows that disk and memory agree in each field after the rewrite, not
    // just in the expiry.
    EXPECT_EQ(file_text(root() / expiring / "job.json"), job_record_to_json(*cleared));

    // Unusable records: their folders get the extension; nothing else moves.
    for (auto const* name : { bad_json, foreign_id, path_id }) {
        // Both halves of the rename are checked: the old name is gone and the record sits under
        // the new one. Since an id has 36 characters, substr keeps it whole before the extension
        // is added.
        EXPECT_FALSE(fs::exists(root() / name)) << name;
        EXPECT_TRUE(fs::exists(root() / (std::string(name).substr(0, 36) + ".corrupt") / "job.json")) << name;
    }
    EXPECT_EQ(file_text(root() / other_profile / "job.json"), other_before);
    EXPECT_EQ(file_text(root() / set_aside / "job.json"), set_aside_before);
    // A folder without a record is a creation that never finished.
    EXPECT_FALSE(fs::exists(root() / no_record));
    EXPECT_TRUE(fs::is_regular_file(root() / "notes.txt"));
    // One record claims the id "../escape". Joined to the root, that path would end up beside the
    // jobs folder, so the parent is checked as well as the root.
    EXPECT_FALSE(fs::exists(root() / "escape"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "escape"));

    // Leftover crops go everywhere, other profiles and set-aside folders included.
    for (auto const* name : { good, running, other_profile })
        EXPECT_FALSE(fs::exists(root() / name / "crops")) << name;
    EXPECT_FALSE(fs::exists(root() / set_aside / "crops"));

    // No temporary file is left behind.
    for (auto const& entry : fs::recursive_directory_iterator(root())) {
        auto name = entry.path().filename().native();
        EXPECT_FALSE(name == "job.tmp" || name.ends_with(".tmp")) << entry.path();
    }

    auto skipped = log.with_message("跳过损坏的任务记录");
    // The logged folder is the name before the rename, without the extension, so these paths no
    // longer exist when they are compared.
    EXPECT_THAT(field_values(skipped, "dir"),
        UnorderedElementsAre((root() / bad_json).native(), (root() / foreign_id).native(), (root() / path_id).native()));
    for (auto const& r : skipped) {
        EXPECT_EQ(r.level, LogLevel::Warn);
        EXPECT_EQ(r.target, "kelpa_ocr_lib::jobs");
        EXPECT_THAT(r.field_value("error"), StartsWith("任务记录损坏："));
    }
    auto other = log.with_message("跳过其他本地 profile 的历史任务");
    ASSERT_EQ(other.size(), 1u);
    // A job of another profile is a normal find, hence Info and not Warn. The owner field carries
    // the profile the store was opened for.
    EXPECT_EQ(other[0].level, LogLevel::Info);
    EXPECT_EQ(other[0].field_value("id"), other_profile);
    EXPECT_EQ(other[0].field_value("owner"), "local");
    auto loaded = log.with_message("任务仓库已加载");
    ASSERT_EQ(loaded.size(), 1u);
    // Counts the jobs that went into the store, the same three as in the key list above, and not
    // the folders that were seen.
    EXPECT_EQ(loaded[0].field_value("count"), "3");
    EXPECT_EQ(loaded[0].field_value("root"), root().native());
    auto crops = log.with_message("清理上次运行遗留的裁切图");
    ASSERT_EQ(crops.size(), 1u);
    // Four fits the three folders of the loop above plus the set-aside one.
    EXPECT_EQ(crops[0].field_value("removed"), "4");
    auto unfinished = log.with_message("清理未完成创建的任务目录");
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0].field_value("removed"), "1");
    // The rewrite of the expiring job succeeded, so there must be no warning. The test with the
    // blocked job.tmp covers the other outcome.
    EXPECT_TRUE(log.with_message("无法写回过期时间").empty());
}

TEST_F(LoadingTree, ARecordWhoseIdIsNotItsFolderNameIsSetAsideBeforeAnyWrite)
{
    // The record in `foreign_id` claims to be `good`, and the one in `path_id`
    // claims "../escape": either would send later writes out of its own folder.
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", nullptr);
    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    // Keyed by folder name so that each reason can be checked by itself. Looking up a folder that
    // was not reported gives an empty string, which fails the comparison instead of ending the
    // test.
    std::map<std::string, std::string> errors;
    for (auto const& r : log.with_message("跳过损坏的任务记录"))
        errors[fs::path(r.field_value("dir")).filename().native()] = r.field_value("error");
    EXPECT_EQ(errors[foreign_id], "任务记录损坏：任务 id 与文件夹名不一致");
    // "../escape" also differs from its folder name, yet the reported reason is the format. The
    // format check therefore has to come before the comparison with the folder.
    EXPECT_EQ(errors[path_id], "任务记录损坏：任务 id 格式无效");
    // This text comes from the JSON parser and names the place of the error, so just a part of it
    // is compared.
    EXPECT_THAT(errors[bad_json], HasSubstr("line"));
}

// Counterpart to the first test: the same folder loses its expiry when no retention is set, and
// here it must keep both the value and the exact bytes of its record.
TEST_F(LoadingTree, RetentionKeepsExpiryAndWritesNothing)
{
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", "24");
    std::string before = file_text(root() / expiring / "job.json");
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    auto job = load_job(**store, expiring, "local");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->expires_at, 1714552200000);
    EXPECT_EQ(file_text(root() / expiring / "job.json"), before);
}

TEST_F(LoadingTree, FailedExpiryRewriteIsLoggedAndTheJobStillLoads)
{
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", nullptr);
    // A folder in the way of job.tmp makes the rewrite fail.
    fs::create_directories(root() / expiring / "job.tmp" / "blocker");
    std::string before = file_text(root() / expiring / "job.json");
    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    auto job = load_job(**store, expiring, "local");
    ASSERT_TRUE(job);
    // Memory and disk differ from here on: the loaded job has no expiry while the file keeps its
    // old one. A failed rewrite costs the job nothing but the saved change.
    EXPECT_EQ(job->expires_at, 0);
    EXPECT_EQ(file_text(root() / expiring / "job.json"), before);
    auto warned = log.with_message("无法写回过期时间");
    // Exactly one warning, naming the job and the storage error, is the sole trace of the failure,
    // as opening the store still succeeds.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_EQ(warned[0].field_value("id"), expiring);
    EXPECT_THAT(warned[0].field_value("error"), StartsWith("存储错误："));
}

TEST_F(LoadingTree, ASetAsideFolderIsNeverLoadedAgain)
{
    // Its record is readable and belongs to the profile, yet the folder stays aside.
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", nullptr);
    // Two starts over the same tree. The first one renames three folders, the second finds them
    // already renamed and must report none.
    for (int start = 0; start < 2; ++start) {
        // Created inside the loop so that each start is counted alone; a single capture would
        // still hold the three messages of the first start at the second.
        LogCapture log;
        auto store = open_job_store(root(), "local");
        ASSERT_TRUE(store);
        // The lookup uses the bare id, since the folder name with its extension is no job id.
        EXPECT_FALSE(load_job(**store, "job_0000000000000000000000000000a007", "local"));
        EXPECT_TRUE(fs::exists(root() / set_aside / "job.json"));
        // Folders set aside at the first start are not reported again at the second.
        EXPECT_EQ(log.with_message("跳过损坏的任务记录").size(), start == 0 ? 3u : 0u);
    }
}

// Starts with just a temporary folder. The jobs root lies two levels below it and neither level
// exists, so opening the store has to create parents too, unless a test has written something
// first.
class EmptyRoot : public ::testing::Test {
protected:
    fs::path root() const { return m_dir.path() / "data" / "jobs"; }
    // The folder name is passed apart from the record text, so a test can put a record under a
    // name that is not its id. A failed ASSERT here leaves this helper but not the calling test.
    void write_record(const std::string& folder, const std::string& text)
    {
        fs::create_directories(root() / folder);
        ASSERT_TRUE(write_file(root() / folder / "job.json", text));
    }
    TempDir m_dir;
};

TEST_F(EmptyRoot, OpeningCreatesTheRootAndGivesAnEmptyStore)
{
    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(list_job_summaries(**store, "local").empty());
    // A clean-up that removed nothing logs nothing, whereas the loaded message appears even with a
    // count of 0.
    EXPECT_TRUE(log.with_message("清理上次运行遗留的裁切图").empty());
    ASSERT_EQ(log.with_message("任务仓库已加载").size(), 1u);
    EXPECT_EQ(log.with_message("任务仓库已加载")[0].field_value("count"), "0");
}

// After a restart, jobs of the same second keep the order in which their
// inputs were copied in, whatever their ids.
TEST_F(EmptyRoot, JobsOfTheSameSecondKeepTheirSubmissionOrderAfterARestart)
{
    // The ids are neither rising nor falling (c009, c003, c007, c001), so sorting by id in either
    // direction gives a wrong list.
    const std::vector<std::string> submitted { "job_0000000000000000000000000000c009", "job_0000000000000000000000000000c003",
        "job_0000000000000000000000000000c007", "job_0000000000000000000000000000c001" };
    // Starting an hour back keeps these times clearly apart from the moment the files are really
    // written.
    auto copied = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto const& id : submitted) {
        auto record = testing::make_job(id, JobState::Queued, "2024-05-01T08:30:00Z");
        write_record(id, job_record_to_json(record));
        ASSERT_TRUE(write_file(root() / id / "original", "%PDF-fake"));
        // Steps of 3 ms stay far below one second, so the order survives only if file times are
        // compared at a finer grain than the seconds in the records.
        copied += std::chrono::milliseconds(3);
        // Has to follow write_file, because writing sets the time to now and would undo the chosen
        // one.
        fs::last_write_time(root() / id / "original", copied);
    }
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    std::vector<std::string> listed;
    for (auto const& summary : list_job_summaries(**store, "local"))
        listed.push_back(summary.id);
    // Summaries come newest first, so the expected list is the submission order reversed: c001,
    // c007, c003, c009.
    EXPECT_EQ(listed, std::vector<std::string>(submitted.rbegin(), submitted.rend()));
}

TEST_F(EmptyRoot, ARootThatCannotBeCreatedFailsWithAStorageError)
{
    fs::create_directories(m_dir.path() / "data");
    // The root is made a file, so a folder below it cannot be created, whatever rights the user
    // running the test has.
    ASSERT_TRUE(write_file(root(), "a file where the folder should be"));
    auto store = open_job_store(root() / "inner", "local");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, JobError::Kind::Storage);
    EXPECT_THAT(store.error().text(), StartsWith("存储错误："));
}

TEST_F(EmptyRoot, SizeLimitIsCheckedAtTheExactByteCount)
{
    auto record = testing::make_job("job_00000000000000000000000000000001", JobState::Done);
    std::string text = job_record_to_json(record);
    // The limit is the size of the first record, which must still load. The second record is one
    // byte longer and must not, so the two together tell "at most" from "less than".
    auto const limit = static_cast<uint64_t>(text.size());
    write_record(record.id, text);
    auto bigger = testing::make_job("job_00000000000000000000000000000002", JobState::Done);
    bigger.name += "x"; // one byte longer than its twin, and one byte over the limit
    std::string bigger_text = job_record_to_json(bigger);
    // Guards the premise: if the two texts differed by more than one byte, the test would no
    // longer probe the exact limit.
    ASSERT_EQ(bigger_text.size(), text.size() + 1);
    write_record(bigger.id, bigger_text);

    LogCapture log;
    // The store is built directly because the limit is given to its constructor. It starts without
    // the jobs on disk, so load_job_store has to run before any lookup.
    JobStore store(root(), limit);
    ASSERT_TRUE(load_job_store(store, "local"));
    EXPECT_TRUE(load_job(store, record.id, "local"));
    EXPECT_FALSE(load_job(store, bigger.id, "local"));
    EXPECT_TRUE(fs::exists(root() / (bigger.id + ".corrupt")));
    auto skipped = log.with_message("跳过损坏的任务记录");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field_value("error"), "任务记录损坏：记录过大");
}

TEST_F(EmptyRoot, RecordsAboveEightMebibytesLoadAndOversizedOnesAreNotRead)
{
    // A 9 MB record is an ordinary big job now.
    auto big = testing::make_job("job_00000000000000000000000000000003", JobState::Done);
    // 9,000,000 letters are more than 8 MiB, which is 8,388,608 bytes. The letter needs no JSON
    // escape, so the file grows by exactly that much text.
    big.pages.push_back(testing::make_page(1, JobState::Done, std::string(9'000'000, 'k')));
    write_record(big.id, job_record_to_json(big));
    // A sparse file one byte over the limit: read whole it would take 512 MiB.
    std::string huge_id = "job_00000000000000000000000000000004";
    fs::create_directories(root() / huge_id);
    ASSERT_TRUE(write_file(root() / huge_id / "job.json", ""));
    // Extending the file fills it with zero bytes that take up no real space on file systems with
    // sparse files. Zero bytes are not JSON, so the reason "too large" below shows that the size
    // was judged before the content.
    fs::resize_file(root() / huge_id / "job.json", job_record_size_limit + 1);

    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    auto loaded = load_job(**store, big.id, "local");
    ASSERT_TRUE(loaded);
    // The length proves that the long text was not cut on its way through the file.
    EXPECT_EQ(loaded->pages.at(0).text.size(), 9'000'000u);
    EXPECT_TRUE(fs::exists(root() / (huge_id + ".corrupt")));
    auto skipped = log.with_message("跳过损坏的任务记录");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field_value("error"), "任务记录损坏：记录过大");
}

TEST_F(EmptyRoot, RecordsNestedTooDeeplyAreSetAsideAtStart)
{
    // Without retention an expiry is cleared and the record written back at
    // start: that rewrite must never meet a record nested without bound.
    ScopedEnvironment ttl("KELPA_OCR_JOB_TTL_HOURS", nullptr);
    struct Case {
        std::string id;
        // Record, pages and page are three levels already. So 509 + 3 = 512 is still allowed, and
        // 510 + 3 = 513 is the first depth to be refused; a million shows that the refusal does
        // not depend on being close to the limit.
        size_t depth; // of the page's segmentation, inside record, pages and page
        bool loads;
    } cases[] = {
        { "job_00000000000000000000000000000011", 509, true },
        { "job_00000000000000000000000000000012", 510, false },
        { "job_00000000000000000000000000000013", 1'000'000, false },
    };
    for (auto const& c : cases) {
        auto record = testing::make_job(c.id, JobState::Done);
        // Any expiry other than 0 forces the rewrite at start, which is the step that must not
        // meet the deep records.
        record.expires_at = 1;
        record.pages.push_back(testing::make_page(1, JobState::Done, "ཀ"));
        // A marker to be replaced in the finished text. Splicing brackets into the text avoids
        // building and destroying a Json value a million levels deep in the test itself.
        record.pages[0].segmentation = Json("deep");
        auto text = job_record_to_json(record, JsonStyle::Compact);
        auto at = text.find("\"deep\"");
        ASSERT_NE(at, std::string::npos);
        // The 6 covers the four letters and both quotes, so the brackets stand as an array and not
        // inside a string.
        text.replace(at, 6, std::string(c.depth, '[') + std::string(c.depth, ']'));
        write_record(c.id, text);
    }

    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.depth);
        auto loaded = load_job(**store, c.id, "local");
        EXPECT_EQ(loaded.ok(), c.loads);
        EXPECT_EQ(fs::exists(root() / (c.id + ".corrupt")), !c.loads);
        if (loaded.ok()) {
            EXPECT_EQ(loaded->expires_at, 0);
            // Checks the file as well: the record at the allowed depth went through the rewrite
            // and can still be parsed.
            EXPECT_EQ(parse_job_record(file_text(root() / c.id / "job.json"))->expires_at, 0);
        }
    }
    auto skipped = log.with_message("跳过损坏的任务记录");
    // Two of the three cases, depth 510 and depth 1,000,000.
    ASSERT_EQ(skipped.size(), 2u);
    for (auto const& r : skipped)
        EXPECT_THAT(r.field_value("error"), StartsWith("任务记录损坏：nesting deeper than 512 levels at line 1"));
}

TEST_F(EmptyRoot, EntriesThatAreNotJobFoldersAreSkippedSilently)
{
    auto record = testing::make_job("job_00000000000000000000000000000005", JobState::Done);
    write_record(record.id, job_record_to_json(record));
    fs::create_directories(root());
    // A link to a job folder, a folder whose name is not UTF-8.
    fs::create_directory_symlink(root() / record.id, root() / "job_00000000000000000000000000000006");
    fs::create_directories(root() / std::string("job_\xff\xfe") / "crops");
    // The text is broken on purpose: if the loader looked inside this folder, the warning that
    // must be absent would appear. The bytes FF and FE never occur in valid UTF-8.
    write_record(std::string("job_\xff\xfe"), "not json");

    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    EXPECT_EQ(list_job_summaries(**store, "local").size(), 1u);
    EXPECT_TRUE(log.with_message("跳过损坏的任务记录").empty());
    EXPECT_TRUE(fs::exists(root() / std::string("job_\xff\xfe") / "job.json"));
    EXPECT_TRUE(fs::is_symlink(root() / "job_00000000000000000000000000000006"));
}

// A `job.json` that is no file is never read (a pipe would block the start, a
// device would be read without end): its folder is set aside with the reason.
TEST_F(EmptyRoot, RecordsThatAreNoFilesAreSetAsideWithTheReason)
{
    struct Case {
        std::string id;
        // Gets the full path of `job.json` and puts something there that is not a regular file.
        // The folder around it already exists when this runs.
        std::function<void(const fs::path& record)> make;
        std::string error;
    };
    // Links are judged by their target: one to /dev/zero is reported as a character device. A link
    // to nothing has no type to report, so that case ends with the system's error for a missing
    // file instead.
    std::vector<Case> cases {
        { "job_000000000000000000000000000000f1", [](const fs::path& p) { fs::create_directories(p / "inner"); },
            "任务记录损坏：job.json 不是普通文件，而是目录" },
        { "job_000000000000000000000000000000f2", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
            "任务记录损坏：job.json 不是普通文件，而是命名管道" },
        { "job_000000000000000000000000000000f3", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
            "任务记录损坏：job.json 不是普通文件，而是字符设备" },
        { "job_000000000000000000000000000000f4", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
            "存储错误：" + os_error_text(ENOENT) },
    };
    for (auto const& c : cases) {
        fs::create_directories(root() / c.id);
        c.make(root() / c.id / "job.json");
    }
    // A healthy job beside the broken ones shows that they do not stop the rest from loading.
    auto good = testing::make_job("job_000000000000000000000000000000f5", JobState::Done);
    write_record(good.id, job_record_to_json(good));

    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    EXPECT_EQ(list_job_summaries(**store, "local").size(), 1u);
    auto skipped = log.with_message("跳过损坏的任务记录");
    ASSERT_EQ(skipped.size(), cases.size());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / c.id)));
        // symlink_status looks at the link itself. A plain exists would follow the dangling link
        // and report it missing although it was moved along with its folder.
        EXPECT_TRUE(fs::exists(fs::symlink_status(root() / (c.id + ".corrupt") / "job.json")));
        auto event = std::find_if(skipped.begin(), skipped.end(),
            [&](const LogRecord& r) { return r.field_value("dir") == (root() / c.id).native(); });
        // Must stop the test here, as the next line reads through the iterator.
        ASSERT_NE(event, skipped.end());
        EXPECT_EQ(event->field_value("error"), c.error);
    }
    // Set aside once: the next start leaves them alone.
    LogCapture again;
    ASSERT_TRUE(open_job_store(root(), "local"));
    EXPECT_TRUE(again.with_message("跳过损坏的任务记录").empty());
}

// Counts that contradict the pages are repaired from them at start, logged and
// written back, never shown as they stand.
TEST_F(EmptyRoot, CountsThatContradictThePagesAreRepairedFromThem)
{
    // Total and done are taken from the pages, and limited is capped at the pages not done. With
    // one of two pages done, a limited count of 7 becomes 2 - 1 = 1, while a count of 1 fits and
    // stays. Several repairs are listed in one text, in the order total, done, limited.
    struct Case {
        std::string id;
        uint32_t total, done, limited;
        std::vector<JobState> pages;
        std::string repairs; // empty: the record loads as it is
    } cases[] = {
        { "job_000000000000000000000000000000e1", 1, 99, 0, { JobState::Done }, "donePages 99 → 1" },
        { "job_000000000000000000000000000000e2", 4'000'000'000u, 1, 0, { JobState::Done },
            "totalPages 4000000000 → 1" },
        { "job_000000000000000000000000000000e3", 0, 0, 0, { JobState::Done, JobState::Queued },
            "totalPages 0 → 2，donePages 0 → 1" },
        { "job_000000000000000000000000000000e4", 2, 0, 7, { JobState::Done, JobState::Queued },
            "donePages 0 → 1，limitedPages 7 → 1" },
        { "job_000000000000000000000000000000e5", 2, 1, 1, { JobState::Done, JobState::Queued }, "" },
        { "job_000000000000000000000000000000e6", 5, 0, 0, {}, "totalPages 5 → 0" },
    };
    for (auto const& c : cases) {
        auto record = testing::make_job(c.id, JobState::Done);
        for (uint32_t i = 0; i < c.pages.size(); ++i)
            record.pages.push_back(testing::make_page(i + 1, c.pages[i], "ཀ"));
        // The counts are set last, after the pages are added, so that the record really
        // contradicts them when it is written.
        record.total_pages = c.total;
        record.done_pages = c.done;
        record.limited_pages = c.limited;
        write_record(c.id, job_record_to_json(record));
    }

    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    auto repaired = log.with_message("任务记录的页数与页面不符，已按页面修正");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto loaded = load_job(**store, c.id, "local");
        ASSERT_TRUE(loaded);
        auto pages = static_cast<uint32_t>(c.pages.size());
        EXPECT_EQ(loaded->total_pages, pages);
        EXPECT_EQ(loaded->done_pages, count_done_pages(loaded->pages));
        // The test checks the bound and not an exact value, because a limited count within the
        // bound is kept as stored.
        EXPECT_LE(loaded->limited_pages, pages - loaded->done_pages);
        auto summary = job_summary(*loaded);
        // A done count above the total, such as 99 of 1, would push the progress over 1.0 if it
        // were not repaired.
        EXPECT_LE(summary.progress, 1.0);
        // Written back as loaded.
        EXPECT_EQ(file_text(root() / c.id / "job.json"), job_record_to_json(*loaded));
        auto event = std::find_if(repaired.begin(), repaired.end(),
            [&](const LogRecord& r) { return r.field_value("id") == c.id; });
        if (c.repairs.empty()) {
            // The consistent record must load without a message, or each start would report
            // healthy jobs.
            EXPECT_EQ(event, repaired.end());
            continue;
        }
        ASSERT_NE(event, repaired.end());
        EXPECT_EQ(event->level, LogLevel::Warn);
        EXPECT_EQ(event->field_value("repairs"), c.repairs);
    }
    // Six cases less the consistent one. This also catches a second message for the same job.
    EXPECT_EQ(repaired.size(), 5u);
}

// A run whose final state never reached `job.json` left its mark: the job is
// loaded "failed" with the mark's message, not queued again, and the record is
// written back, after which the mark goes.
TEST_F(EmptyRoot, ARunWhoseEndCouldNotBeWrittenIsNotRunAgain)
{
    struct Case {
        std::string id;
        JobState state;
        // An empty string is not the same as none: it makes an empty mark file, which still means
        // that the run ended.
        std::optional<std::string> mark; // none: no mark
        JobState loaded;
        // The closing newline shows that the mark was written completely. With it, the text before
        // the newline becomes the error; an empty mark or one cut off without a newline gives the
        // general message. The finished job ignores its mark, so the missing newline there does
        // not matter.
        std::string error;
    } cases[] = {
        { "job_000000000000000000000000000000d1", JobState::Running, "任务结果未能保存：存储错误：磁盘已满\n",
            JobState::Failed, "任务结果未能保存：存储错误：磁盘已满" },
        // The disk took the mark but not (all of) its text.
        { "job_000000000000000000000000000000d2", JobState::Running, "", JobState::Failed,
            "上次运行结束时任务结果未能保存" },
        { "job_000000000000000000000000000000d5", JobState::Running, "任务结果未能保存：存", JobState::Failed,
            "上次运行结束时任务结果未能保存" },
        { "job_000000000000000000000000000000d3", JobState::Running, std::nullopt, JobState::Queued,
            "上次运行被中断，已重新排队" },
        // Written after the mark was made (a retry that succeeded): the record holds.
        { "job_000000000000000000000000000000d4", JobState::Done, "任务结果未能保存：x", JobState::Done, "" },
    };
    for (auto const& c : cases) {
        write_record(c.id, job_record_to_json(testing::make_job(c.id, c.state)));
        if (c.mark) {
            ASSERT_TRUE(write_file(root() / c.id / "job.ended", *c.mark));
        }
    }
    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto loaded = load_job(**store, c.id, "local");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->state, c.loaded);
        EXPECT_EQ(loaded->error.value_or(""), c.error);
        // The mark goes even where the record already held the final state; left behind, it could
        // speak for a later run.
        EXPECT_FALSE(fs::exists(root() / c.id / "job.ended"));
        // Just the jobs that fail because of a mark are checked on disk. The failed state has to
        // reach the file, since the mark that proved it is now gone.
        if (c.mark && c.state == JobState::Running) {
            EXPECT_EQ(parse_job_record(file_text(root() / c.id / "job.json"))->state, JobState::Failed);
        }
    }
    // The three running jobs with a mark: the complete one, the empty one and the one cut short.
    EXPECT_EQ(log.with_message("上次运行的结果未能保存，任务不再自动识别").size(), 3u);
}

TEST_F(EmptyRoot, LeftoversOfInterruptedRunsGoAndEverythingElseStays)
{
    auto record = testing::make_job("job_00000000000000000000000000000010", JobState::Done);
    write_record(record.id, job_record_to_json(record));
    fs::path job = root() / record.id;
    // The path names one file to create, and its folders are made on the way. Deletion follows
    // exact names, not likeness: "notes.tmp" stays in spite of its ending, and "job_short" stays
    // because it lacks the form of a job id.
    struct Entry {
        fs::path path;
        bool stays;
    } entries[] = {
        // temporary record files of a job
        { job / save_temp_name(record.id), false },
        { job / "job.tmp", false },
        // a job folder without a record: a creation cut short, with its copy
        { root() / "job_00000000000000000000000000000011" / "original", false },
        { root() / "job_00000000000000000000000000000012" / save_temp_name("job_00000000000000000000000000000012"),
            false },
        // what is not ours to judge
        { job / "original", true },
        { job / "notes.tmp", true },
        { root() / "my-folder" / "a.txt", true },
        { root() / "job_short" / "original", true },
        { root() / "job_00000000000000000000000000000013.corrupt" / "original", true },
    };
    for (auto const& e : entries) {
        fs::create_directories(e.path.parent_path());
        ASSERT_TRUE(write_file(e.path, "x"));
    }

    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    EXPECT_TRUE(load_job(**store, record.id, "local"));
    for (auto const& e : entries)
        EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
    // The folders themselves must go too; the loop above looks at the files inside them.
    EXPECT_FALSE(fs::exists(root() / "job_00000000000000000000000000000011"));
    EXPECT_FALSE(fs::exists(root() / "job_00000000000000000000000000000012"));
    auto folders = log.with_message("清理未完成创建的任务目录");
    ASSERT_EQ(folders.size(), 1u);
    // The folders ending in 11 and 12, neither of which has a record.
    EXPECT_EQ(folders[0].field_value("removed"), "2");
    auto files = log.with_message("清理上次运行遗留的临时文件");
    ASSERT_EQ(files.size(), 1u);
    // The two temporary files in the job that has a record. The one in folder 12 disappears with
    // its folder and is not counted here.
    EXPECT_EQ(files[0].field_value("removed"), "2");
}

TEST_F(EmptyRoot, AFolderSetAsideByADeletionIsNoJob)
{
    // Deleted while its record was whole: neither loaded nor set aside as corrupt.
    auto record = testing::make_job("job_00000000000000000000000000000020", JobState::Done);
    // The record is complete and names its own id, so the extension of the folder is the one thing
    // that keeps the job from loading.
    write_record(record.id + ".deleting", job_record_to_json(record));
    LogCapture log;
    auto store = open_job_store(root(), "local");
    ASSERT_TRUE(store);
    EXPECT_FALSE(load_job(**store, record.id, "local"));
    EXPECT_TRUE(log.with_message("跳过损坏的任务记录").empty());
    // Opening the store leaves the folder where it is.
    EXPECT_TRUE(fs::exists(root() / (record.id + ".deleting") / "job.json"));
}

TEST_F(EmptyRoot, CropCleanUpStaysInsideTheJobsRoot)
{
    // A link in the jobs root to a folder elsewhere: its `crops` are not ours.
    fs::create_directories(m_dir.path() / "elsewhere" / "crops");
    fs::create_directories(root() / "job_00000000000000000000000000000008" / "crops");
    // The link has a proper job name, so its name alone does not exclude it. Only noticing that it
    // is a link keeps the clean-up out of the other folder.
    fs::create_directory_symlink(m_dir.path() / "elsewhere", root() / "job_00000000000000000000000000000009");
    LogCapture log;
    ASSERT_TRUE(open_job_store(root(), "local"));
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "elsewhere" / "crops"));
    EXPECT_FALSE(fs::exists(root() / "job_00000000000000000000000000000008" / "crops"));
    ASSERT_EQ(log.with_message("清理上次运行遗留的裁切图").size(), 1u);
    // Counts the real folder alone; a 2 would mean that the link was followed.
    EXPECT_EQ(log.with_message("清理上次运行遗留的裁切图")[0].field_value("removed"), "1");
}

} // namespace
} // namespace kelpa
