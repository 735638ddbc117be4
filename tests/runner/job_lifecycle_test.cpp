// Job creation, retry, cancellation and deletion, against the stand-in engine.

#include "runner_test_support.h"

#include "base/log.h"
#include "books/books.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace kelpa::testing {
namespace {

// Zero-pads to 32 lowercase hex digits: n = 10 gives "job_", then 31 zeros, then "a". Equal
// numbers give equal ids, so tests that add several jobs count n upwards.
std::string job_id(unsigned n) { return fmt::format("job_{:032x}", n); }

// Turns a command's answer into Json. A failed answer is recorded as a non-fatal failure and comes
// back as a null Json, so the calling test goes on from there.
Json summary_of(const Result<std::string>& answer)
{
    // error() is read only on the failed branch, because the streamed message must not ask a
    // successful result for its error.
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? Json::parse(*answer) : Json();
}

// GoogleTest builds a new fixture object for each test, so jobs, recorded calls and wakes held by
// fx do not carry over from one test to the next. Inside a looped test they do, and the loops
// below allow for that.
class Creation : public ::testing::Test {
protected:
    RunnerFixture fx;

    // Writes a source file under inputs/ in the fixture's temporary folder, apart from the jobs
    // folder, and returns its path. The name is kept as given, extension and letter case included,
    // because the job kind is derived from it.
    fs::path input(std::string name, std::string_view bytes = "%PDF-1.4 input")
    {
        fs::path path = fx.temp.path() / "inputs" / name;
        fs::create_directories(path.parent_path());
        // GoogleTest's ASSERT macros need a function returning void, and this one returns a path,
        // so a failed write ends the whole run.
        if (!write_file(path, bytes))
            std::abort();
        return path;
    }
};

TEST_F(Creation, SubmitCopiesTheInputCountsPagesAndSavesBeforeAnswering)
{
    // Must come before the submission, since the page count is asked for while the job is being
    // made.
    fx.behave({ { "pages", 12 } });
    fs::path source = input("经文.PDF", "%PDF-1.4 twelve pages");

    // The two empty options are the display name and the mode. Without them the name comes from
    // the path and the mode is "tibetan"; the upper-case .PDF still gives the kind "pdf".
    auto summary = summary_of(submit_job(*fx.context, { source.native(), std::nullopt, std::nullopt }));

    EXPECT_EQ(summary["kind"], "pdf");
    EXPECT_EQ(summary["mode"], "tibetan");
    EXPECT_EQ(summary["state"], "queued");
    EXPECT_EQ(summary["name"], "经文.PDF");
    EXPECT_EQ(summary["totalPages"], 12);
    EXPECT_EQ(summary["donePages"], 0);
    EXPECT_EQ(summary["progress"], 0);
    std::string id = summary["id"];
    EXPECT_TRUE(is_job_id(id));

    // On disk before the answer: job.json with 12 queued pages, and the copy.
    auto stored = parse_job_record(file_text(fx.job_dir(id) / "job.json"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    // Fatal on purpose: the loop below indexes twelve pages and would read past the end of a
    // shorter list.
    ASSERT_EQ(stored->pages.size(), 12u);
    for (uint32_t i = 0; i < 12; ++i) {
        // Page numbers start at 1 while the vector starts at 0, so pages[0] has index 1 and
        // pages[11] has index 12.
        EXPECT_EQ(stored->pages[i].index, i + 1);
        EXPECT_EQ(stored->pages[i].state, JobState::Queued);
    }
    EXPECT_EQ(stored->owner, "local");
    // Equal stamps show that a new job is saved with one time for both fields.
    EXPECT_EQ(stored->created_at, stored->updated_at);
    EXPECT_EQ(stored->expires_at, 0);
    EXPECT_EQ(file_text(fx.job_dir(id) / "original"), "%PDF-1.4 twelve pages");

    // The engine was asked about the copy, not the user's file; the worker was woken.
    auto calls = fx.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "rasterize.info");
    EXPECT_EQ(calls[0].params, Json({ { "input", (fx.job_dir(id) / "original").native() } }));
    // try_take consumes the pending wake as well as reporting it, so asking a second time would
    // not see the same one.
    EXPECT_TRUE(fx.store().wake().try_take());
    EXPECT_EQ(list_job_summaries(fx.store(), "local").size(), 1u);
}

TEST_F(Creation, UnusablePageCountsGiveOnePage)
{
    // info is the whole reply to the page count question, which lets a row be something other than
    // an object with a pages field.
    struct Case {
        const char* label;
        Json info;
    };
    // Only a positive integer that fits in 32 bits counts as a page number. 2.0 is refused for
    // being a float although its value is whole, and 4294967296 is 2^32, one above the largest
    // uint32_t; cut to 32 bits it would become 0.
    const Case cases[] = {
        { "zero", { { "pages", 0 } } },
        { "negative", { { "pages", -3 } } },
        { "float", { { "pages", 2.0 } } },
        { "text", { { "pages", "12" } } },
        { "missing", Json::object() },
        { "not an object", Json::array({ 12 }) },
        { "beyond 32 bits", { { "pages", 4294967296ull } } },
    };
    for (auto const& c : cases) {
        fx.behave({ { "info", c.info } });
        // Made anew in each round, so a warning can only come from the row being tried.
        LogCapture logs;
        // Calling create_job directly gives the record itself, whose page list can be compared
        // with total_pages; the summary from submit_job carries only counts.
        auto record = create_job(*fx.context, "a.pdf", input("a.pdf"), SourceKind::Pdf, OcrMode::Tibetan);
        ASSERT_TRUE(record.ok()) << c.label;
        EXPECT_EQ(record->total_pages, 1u) << c.label;
        EXPECT_EQ(record->pages.size(), 1u) << c.label;
        // A reply that came but is unusable is no engine failure: no warning.
        EXPECT_TRUE(logs.with_message("无法读取页数，按单页处理").empty()) << c.label;
    }
}

TEST_F(Creation, EngineFailuresGiveOnePageAndTheWarning)
{
    // error_start is compared as a prefix, so a row can leave out the tail of a message, as the
    // "exits" row does after the colon.
    struct Case {
        const char* label;
        std::string interpreter;
        Json behaviour;
        std::string error_start;
    };
    // Three ways to get no count: the process never starts, it dies on the request, or it answers
    // with an error. The code BAD is not one that refuses the file, so the job is still made, with
    // one page.
    const Case cases[] = {
        { "cannot start", "/nonexistent/python3", Json::object(), "OCR 引擎进程已退出：找不到 Python 解释器 /nonexistent/python3" },
        { "exits", stand_in_engine_script().native(), { { "die", { "rasterize.info" } } }, "OCR 引擎进程已退出：" },
        { "engine error", stand_in_engine_script().native(),
            { { "fail", { { "rasterize.info", { { "code", "BAD" }, { "message", "读不了" } } } } } }, "读不了" },
    };
    for (auto const& c : cases) {
        // The context is copied so that replacing its engine leaves the fixture's own context as
        // it was.
        auto context = std::make_shared<RunnerContext>(*fx.context);
        context->engine = new_sidecar(fx.engine_dir(), c.interpreter);
        fx.behave(c.behaviour);
        LogCapture logs;
        auto record = create_job(*context, "a.png", input("a.png"), SourceKind::Image, OcrMode::Books);
        ASSERT_TRUE(record.ok()) << c.label;
        EXPECT_EQ(record->total_pages, 1u) << c.label;
        auto warnings = logs.with_message("无法读取页数，按单页处理");
        // Exactly one warning per job, and fatal because warnings[0] is read straight after.
        ASSERT_EQ(warnings.size(), 1u) << c.label;
        EXPECT_EQ(warnings[0].target, "kelpa_ocr_lib::runner");
        EXPECT_EQ(warnings[0].field_value("id"), record->id) << c.label;
        EXPECT_TRUE(warnings[0].field_value("error").starts_with(c.error_start))
            << c.label << ": " << warnings[0].field_value("error");
        // Each round starts from its own engine object, so each is stopped before the next row
        // replaces it.
        stop_engine(*context->engine);
    }
}

// A file the engine says it can never read is refused at submission with the
// engine's reason: no job that could only fail, no folder left behind. An
// engine that could not be asked, or any other engine fault, still makes a
// one-page job, as before.
TEST_F(Creation, SubmitRefusesFilesTheEngineCannotRead)
{
    struct Case {
        const char* label;
        std::string bytes;
        Json behaviour;
        std::string refusal; // empty: a one-page job is made
    };
    // Nests the error as fail, then method name, then code and message, so that only
    // rasterize.info fails, with the given pair.
    auto failing = [](std::string code, std::string message) {
        return Json { { "fail", { { "rasterize.info", { { "code", std::move(code) }, { "message", std::move(message) } } } } } };
    };
    // The error code alone decides. The first four codes describe the file itself and refuse it
    // with the engine's message unchanged; OCR_FAILED and a dead process say nothing about the
    // file, so those rows expect a job.
    const Case cases[] = {
        { "format", "plain text", failing("UNSUPPORTED_FORMAT", "不支持的文件格式：只能识别 PDF 或常见图片格式"),
            "不支持的文件格式：只能识别 PDF 或常见图片格式" },
        { "broken pdf", "%PDF-1.4 cut", failing("DOCUMENT_UNREADABLE", "无法读取 PDF：broken"), "无法读取 PDF：broken" },
        { "encrypted", "%PDF-1.4 locked", failing("PDF_ENCRYPTED", "PDF 文件已加密"), "PDF 文件已加密" },
        { "huge image", "image", failing("IMAGE_TOO_LARGE", "图片尺寸过大，无法处理"), "图片尺寸过大，无法处理" },
        { "other engine fault", "%PDF-1.4", failing("OCR_FAILED", "识别失败"), "" },
        { "engine exits", "%PDF-1.4", { { "die", { "rasterize.info" } } }, "" },
    };
    for (auto const& c : cases) {
        fx.behave(c.behaviour);
        fs::path source = input("input.bin", c.bytes);
        auto answer = submit_job(*fx.context, { source.native(), std::nullopt, std::nullopt });
        auto jobs = list_job_summaries(fx.store(), "local");
        if (c.refusal.empty()) {
            ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error();
            EXPECT_EQ(Json::parse(*answer)["totalPages"], 1) << c.label;
            ASSERT_EQ(jobs.size(), 1u) << c.label;
            // Empties the records in memory only, so the next accepted row again finds exactly one
            // job. The folder on disk stays, and the folder count after the loop relies on that.
            fx.store().with_records([](JobMap& records) { records.clear(); });
        } else {
            ASSERT_FALSE(answer.ok()) << c.label;
            EXPECT_EQ(answer.error(), c.refusal) << c.label;
            EXPECT_TRUE(jobs.empty()) << c.label;
            // A refused file must not wake the worker, as there is no job for it to pick up.
            EXPECT_FALSE(fx.store().wake().try_take()) << c.label;
        }
        // Drains the wake an accepted row leaves, so that it cannot be mistaken for one caused by
        // a later refused row.
        fx.store().wake().try_take();
    }
    // Nothing of the refused files stays in the jobs folder.
    size_t folders = 0;
    // Counts directories only, so plain files in the root do not matter. The two accepted rows
    // leave one folder each and the four refused rows none, which makes 2.
    for (auto const& entry : fs::directory_iterator(fx.store().root()))
        folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 2u);

    // An empty file never reaches the engine.
    fx.clear_calls();
    fs::path empty = input("empty.pdf", "");
    auto answer = submit_job(*fx.context, { empty.native(), std::nullopt, std::nullopt });
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "文件为空：" + empty.native());
    // With the earlier calls cleared, an empty list proves that the size check comes before any
    // question to the engine.
    EXPECT_TRUE(fx.calls().empty());
}

TEST_F(Creation, NameKindAndModeTable)
{
    fx.behave({ { "pages", 1 } });
    fs::path png = input("scan.png");
    fs::path pdf_upper = input("book.Pdf");
    fs::path double_ext = input("scan.pdf.png");
    struct Case {
        const char* label;
        fs::path path;
        std::optional<std::string> name;
        std::optional<std::string> mode;
        std::string name_out, kind_out, mode_out; // or the error in name_out when kind_out is empty
    };
    // The rows fix the order of choice. A blank name falls back to the file name, while any other
    // name is kept with its blanks. The kind comes from the name's extension if it has one, else
    // from the path's last extension, so "scan.pdf.png" is an image. The mode is trimmed, blank
    // means tibetan, "paddle" maps to books, and letter case counts, so "Books" is unknown.
    const Case cases[] = {
        { "no name, no mode", png, std::nullopt, std::nullopt, "scan.png", "image", "tibetan" },
        { "blank name", png, "   ", "", "scan.png", "image", "tibetan" },
        { "name with blanks kept", png, "  名 字  ", "  ", "  名 字  ", "image", "tibetan" },
        { "name .PDF over path .png", png, "经.PDF", "tibetan", "经.PDF", "pdf", "tibetan" },
        { "path .Pdf, name without extension", pdf_upper, "经", " books ", "经", "pdf", "books" },
        { "path .pdf.png", double_ext, std::nullopt, "paddle", "scan.pdf.png", "image", "books" },
        { "mode Books", png, std::nullopt, "Books", "未知的识别入口：Books", "", "" },
        { "mode trimmed in the message", png, std::nullopt, " ocr ", "未知的识别入口：ocr", "", "" },
        { "folder", fx.temp.path(), std::nullopt, std::nullopt, "文件不存在：" + fx.temp.path().native(), "", "" },
        { "missing file before bad mode", fx.temp.path() / "gone.pdf", std::nullopt, "Books",
            "文件不存在：" + (fx.temp.path() / "gone.pdf").native(), "", "" },
    };
    for (auto const& c : cases) {
        // Jobs pile up from row to row, so a refused row is checked against the count just before
        // it instead of against zero.
        size_t jobs_before = list_job_summaries(fx.store(), "local").size();
        auto answer = submit_job(*fx.context, { c.path.native(), c.name, c.mode });
        // An empty kind_out marks an error row, and name_out then holds the expected message.
        if (c.kind_out.empty()) {
            ASSERT_FALSE(answer.ok()) << c.label;
            EXPECT_EQ(answer.error(), c.name_out) << c.label;
            EXPECT_EQ(list_job_summaries(fx.store(), "local").size(), jobs_before) << c.label;
            continue;
        }
        auto summary = summary_of(answer);
        EXPECT_EQ(summary["name"], c.name_out) << c.label;
        EXPECT_EQ(summary["kind"], c.kind_out) << c.label;
        EXPECT_EQ(summary["mode"], c.mode_out) << c.label;
    }
}

// The appended literal is given its length, 5, for the NUL and the four characters of ".png";
// taken as a plain C string it would end at once and add nothing. The file "a.pdf" does exist, so
// a path cut short would be accepted and make a job.
TEST_F(Creation, APathWithANulNamesNoFile)
{
    // Cut at the NUL, the path would name the document before it.
    std::string path = input("a.pdf").native() + std::string("\0.png", 5);
    auto answer = submit_job(*fx.context, { path, {}, {} });
    ASSERT_FALSE(answer.ok());
    // The message carries the full path with its NUL, and std::string equality compares the bytes
    // after it too.
    EXPECT_EQ(answer.error(), "文件不存在：" + path);
    EXPECT_TRUE(list_job_summaries(fx.store(), "local").empty());
    EXPECT_TRUE(fx.calls().empty());
}

// Jobs are not merged by source path or content: each submission gets its own id, folder and copy,
// so deleting one leaves the other's original in place.
TEST_F(Creation, TwoSubmissionsOfOneFileMakeTwoJobs)
{
    fs::path source = input("a.pdf");
    auto first = summary_of(submit_job(*fx.context, { source.native(), {}, {} }));
    auto second = summary_of(submit_job(*fx.context, { source.native(), {}, {} }));
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_TRUE(fs::exists(fx.job_dir(first["id"].get<std::string>()) / "original"));
    EXPECT_TRUE(fs::exists(fx.job_dir(second["id"].get<std::string>()) / "original"));
}

// submit_job would answer "文件不存在：" for such a path before trying to copy. Going past that check
// reaches the copy error, which has its own wording and must undo whatever was made so far.
TEST_F(Creation, FailedCopyLeavesNoJob)
{
    // A source that vanishes between the check and the copy: create_job is called directly.
    auto record = create_job(*fx.context, "x.pdf", fx.temp.path() / "gone.pdf", SourceKind::Pdf, OcrMode::Tibetan);
    ASSERT_FALSE(record.ok());
    EXPECT_TRUE(record.error().starts_with("无法保存文件：")) << record.error();
    EXPECT_TRUE(list_job_summaries(fx.store(), "local").empty());
    EXPECT_FALSE(fx.store().wake().try_take());
    // Nor its folder.
    EXPECT_TRUE(fs::is_empty(fx.jobs_root()));
}

// ---- Retry, cancel and delete ---------------------------------------------

class Lifecycle : public ::testing::Test {
protected:
    RunnerFixture fx;

    // Book 1, holding `job` alone, in `books`' memory only.
    static BookRecord holding_book(BookStore& books, const std::string& job)
    {
        BookRecord record;
        record.id = fmt::format("book_{:032x}", 1);
        record.title = "书";
        record.version = 1;
        record.job_ids = { job };
        // The map receives a copy, so the returned record stays usable and a test can still save
        // it to disk when it needs a book file as well.
        books.with_records([&](BookMap& map) { map.emplace(record.id, record); });
        return record;
    }

    // The job's state and its pages' states are set independently, so a job marked Done may hold a
    // failed page. The default pages are one done, one failed and one queued. Any wake left by
    // adding the job is drained, so a wake seen later comes from the command under test.
    JobRecord add(unsigned n, JobState state, std::vector<JobState> pages = { JobState::Done, JobState::Failed,
                                                  JobState::Queued })
    {
        auto record = fx.add_job(job_id(n), std::move(pages), OcrMode::Tibetan, state);
        fx.store().wake().try_take();
        return record;
    }
};

TEST_F(Lifecycle, StateMatrix)
{
    // What each command answers for a job in each state; "" is success.
    struct Row {
        // Four columns give the expected error of the four commands, and after_cancel gives the
        // state the job must have once cancel_job has returned.
        JobState state;
        std::string retry, retry_page, cancel, remove;
        JobState after_cancel;
    };
    // A running job refuses each action in words that name it.
    const std::string no_retry = "任务正在运行，无法重试";
    const std::string no_delete = "任务正在运行，无法删除";
    // Only a running job is refused, and only for retry and deletion; it can be cancelled.
    // Cancelling a finished or failed job succeeds but leaves its state alone.
    const Row rows[] = {
        { JobState::Queued, "", "", "", "", JobState::Cancelled },
        { JobState::Running, no_retry, no_retry, "", no_delete, JobState::Cancelled },
        { JobState::Done, "", "", "", "", JobState::Done },
        { JobState::Failed, "", "", "", "", JobState::Failed },
        { JobState::Cancelled, "", "", "", "", JobState::Cancelled },
    };
    unsigned n = 1;
    for (auto const& row : rows) {
        std::string label(to_word(row.state));
        // The wakes flag says whether success should wake the worker, so the expected wake is
        // wakes together with an empty expected error. A fatal assertion in here leaves only this
        // lambda, and the row goes on with its next command.
        auto check = [&](const Result<std::string>& answer, const std::string& expected, bool wakes,
                         const std::string& command) {
            if (expected.empty()) {
                EXPECT_TRUE(answer.ok()) << label << " " << command << ": " << (answer.ok() ? "" : answer.error());
            } else {
                ASSERT_FALSE(answer.ok()) << label << " " << command;
                EXPECT_EQ(answer.error(), expected) << label << " " << command;
            }
            // The worker is woken by a successful retry, and by nothing else.
            EXPECT_EQ(fx.store().wake().try_take(), wakes && expected.empty()) << label << " " << command;
        };

        // Each command gets a fresh job, because the one before may have changed the state. Five
        // rows of four commands use ids 1 to 20.
        auto job = add(n++, row.state);
        auto before = fx.job(job.id);
        check(retry_job(fx.store(), "local", job.id), row.retry, true, "retry_job");
        // A refused retry must leave job.json byte for byte as the record was before, not merely
        // keep the state.
        if (!row.retry.empty()) {
            EXPECT_EQ(file_text(fx.job_dir(job.id) / "job.json"), job_record_to_json(before)) << label;
        }

        job = add(n++, row.state);
        check(retry_page(fx.store(), "local", job.id, 1), row.retry_page, true, "retry_page");

        job = add(n++, row.state);
        check(cancel_job(*fx.context, job.id), row.cancel, false, "cancel_job");
        EXPECT_EQ(fx.job(job.id).state, row.after_cancel) << label;

        job = add(n++, row.state);
        // No book holds the job here, so the answer depends on the job's state alone.
        BookStore books(fx.temp.path() / "books");
        check(delete_job(fx.store(), books, "local", job.id), row.remove, false, "delete_job");
        bool deleted = row.remove.empty();
        EXPECT_EQ(load_job(fx.store(), job.id, "local").ok(), !deleted) << label;
        EXPECT_EQ(fs::exists(fx.job_dir(job.id)), !deleted) << label;
    }
}

TEST_F(Lifecycle, UnknownJobsAndOtherProfiles)
{
    auto job = add(1, JobState::Done);
    BookStore books(fx.temp.path() / "books");
    struct Case {
        std::string owner, id, expected;
    };
    // A missing job and a job of another owner give different errors, and the second row uses a
    // job that does exist.
    const Case cases[] = {
        { "local", job_id(99), "任务不存在" },
        { "other", job.id, "任务属于其他用户" },
    };
    for (auto const& c : cases) {
        // cancel_job reads the owner from the context, while the other three take it as an
        // argument, so the copied context needs the same owner set.
        RunnerContext context = *fx.context;
        context.owner = c.owner;
        EXPECT_EQ(retry_job(fx.store(), c.owner, c.id).error(), c.expected);
        EXPECT_EQ(retry_page(fx.store(), c.owner, c.id, 1).error(), c.expected);
        EXPECT_EQ(cancel_job(context, c.id).error(), c.expected);
        EXPECT_EQ(delete_job(fx.store(), books, c.owner, c.id).error(), c.expected);
        EXPECT_FALSE(fx.store().wake().try_take());
    }
    EXPECT_EQ(fx.job(job.id).state, JobState::Done);
}

TEST_F(Lifecycle, RetryJobResetsThePagesNotDoneOrAllWhenAllAreDone)
{
    // With no page left to repair, a retry means recognising everything again. The mixed job
    // further down shows the other rule, where done pages are left out.
    auto all_done = add(1, JobState::Done, { JobState::Done, JobState::Done });
    // Fills in results and an expiry first, so that the checks below can tell a kept value from an
    // empty default.
    fx.edit(all_done.id, [](JobRecord& r) {
        r.text = "旧1\n\n旧2";
        r.expires_at = 123;
        r.pages[0].dimensions = PageDimensions { 10, 20 };
        r.pages[0].lines = Json::array({ "l" });
    });
    auto summary = summary_of(retry_job(fx.store(), "local", all_done.id));
    EXPECT_EQ(summary["state"], "queued");
    EXPECT_EQ(summary["progress"], 0);
    auto record = fx.job(all_done.id);
    // The count falls from 2 to 0 with the page states, even though the old results are still
    // there.
    EXPECT_EQ(record.done_pages, 0u);
    for (auto const& page : record.pages)
        EXPECT_EQ(page.state, JobState::Queued);
    // Results stay until new ones arrive.
    EXPECT_EQ(record.pages[0].text, "旧1");
    EXPECT_EQ(record.pages[0].lines, Json::array({ "l" }));
    ASSERT_TRUE(record.pages[0].dimensions);
    EXPECT_EQ(record.text, "旧1\n\n旧2");
    EXPECT_EQ(record.expires_at, 123);

    using S = JobState;
    // Pages 2 and 5 failed, so those two are queued again and the three done pages stay, which
    // gives done_pages = 3. The job's error and the page's error both go, since they describe the
    // attempt being replaced.
    auto mixed = add(2, S::Done, { S::Done, S::Failed, S::Done, S::Done, S::Failed });
    fx.edit(mixed.id, [](JobRecord& r) {
        r.error = "2 页未识别成功（第 2、5 页），可单独重试这些页";
        r.pages[1].error = "坏";
    });
    (void)retry_job(fx.store(), "local", mixed.id);
    record = fx.job(mixed.id);
    std::vector<S> states;
    for (auto const& page : record.pages)
        states.push_back(page.state);
    EXPECT_EQ(states, (std::vector<S> { S::Done, S::Queued, S::Done, S::Done, S::Queued }));
    EXPECT_EQ(record.done_pages, 3u);
    EXPECT_FALSE(record.error);
    EXPECT_FALSE(record.pages[1].error);

    // A job without pages has nothing to reset, yet the retry still queues it, with a done count
    // of 0.
    auto empty = add(3, S::Failed, {});
    summary = summary_of(retry_job(fx.store(), "local", empty.id));
    EXPECT_EQ(summary["state"], "queued");
    EXPECT_EQ(summary["donePages"], 0);
}

TEST_F(Lifecycle, RetryJobKeepsThePagesChangedByHandOnlyWhenAskedTo)
{
    using S = JobState;
    // pages, edited and after run in parallel, one entry per page, so they must have the same
    // length. done is the number of Done entries in after.
    struct Case {
        const char* label;
        std::vector<S> pages;
        std::vector<bool> edited;
        EditedPages choice;
        std::vector<S> after;
        uint32_t done;
    };
    unsigned n = 1;
    for (auto const& c : std::initializer_list<Case> {
             // All done: everything is recognised again, unless the edited pages are kept.
             { "all done, recognise", { S::Done, S::Done, S::Done }, { false, true, false }, EditedPages::Recognise,
                 { S::Queued, S::Queued, S::Queued }, 0 },
             { "all done, keep", { S::Done, S::Done, S::Done }, { false, true, false }, EditedPages::Keep,
                 { S::Queued, S::Done, S::Queued }, 1 },
             // A failed page whose text was typed by hand is the user's result when kept.
             { "failed page typed, keep", { S::Done, S::Failed, S::Failed }, { true, true, false }, EditedPages::Keep,
                 { S::Done, S::Done, S::Queued }, 2 },
             { "failed page typed, recognise", { S::Done, S::Failed, S::Failed }, { true, true, false },
                 EditedPages::Recognise, { S::Done, S::Queued, S::Queued }, 1 },
         }) {
        // The job itself is Done in all rows, even where pages failed, so the page states alone
        // decide what is reset.
        auto job = add(n++, S::Done, c.pages);
        // Gives each page its own text and each failed page an error. In the row "failed page
        // typed, keep", page 2 goes from Failed to Done without recognition, so its error has to
        // be cleared, while page 3 is queued.
        fx.edit(job.id, [&](JobRecord& r) {
            for (size_t i = 0; i < r.pages.size(); ++i) {
                r.pages[i].edited = c.edited[i];
                r.pages[i].text = "手改" + std::to_string(i);
                if (r.pages[i].state == S::Failed)
                    r.pages[i].error = "坏";
            }
        });
        auto summary = summary_of(retry_job(fx.store(), "local", job.id, c.choice));
        EXPECT_EQ(summary["state"], "queued") << c.label;
        auto record = fx.job(job.id);
        std::vector<S> states;
        for (auto const& page : record.pages) {
            states.push_back(page.state);
            // Texts stay until recognition replaces them; the mark stays with them.
            EXPECT_EQ(page.edited, c.edited[page.index - 1]) << c.label;
            // Covers pages that were done all along and failed pages accepted because of their
            // typed text: neither may carry an error.
            if (page.state == S::Done) {
                EXPECT_FALSE(page.error) << c.label;
            }
        }
        EXPECT_EQ(states, c.after) << c.label;
        EXPECT_EQ(record.done_pages, c.done) << c.label;
        EXPECT_TRUE(fx.store().wake().try_take()) << c.label;
    }
}

TEST_F(Lifecycle, RetryPageNamesOnePageByItsIndex)
{
    using S = JobState;
    auto job = add(1, S::Done, { S::Done, S::Done, S::Done });
    struct Case {
        uint32_t index;
        bool ok;
    };
    // With three pages the valid numbers are 1 to 3, so 0 and 4 are the nearest wrong ones on each
    // side. Unsigned arithmetic would wrap 0 - 1 to a huge position, so 0 needs refusing before it
    // is turned into a vector position.
    for (auto const& c : { Case { 0, false }, Case { 4, false } }) {
        EXPECT_EQ(retry_page(fx.store(), "local", job.id, c.index).error(), fmt::format("第 {} 页不存在", c.index))
            << c.index;
        // A refused number leaves the job Done instead of queueing it with nothing to do.
        EXPECT_EQ(fx.job(job.id).state, S::Done);
    }
    // Page 2 is pages[1]. A done page may be retried by name, which lowers the done count from 3
    // to 2.
    auto summary = summary_of(retry_page(fx.store(), "local", job.id, 2));
    EXPECT_EQ(summary["state"], "queued");
    EXPECT_EQ(summary["donePages"], 2);
    EXPECT_EQ(fx.job(job.id).pages[1].state, S::Queued);
    EXPECT_EQ(fx.job(job.id).pages[0].state, S::Done);

    // Only the named page is reset; page 3 stays failed (the runner sends both later).
    auto failed = add(2, S::Failed, { S::Done, S::Failed, S::Failed });
    (void)retry_page(fx.store(), "local", failed.id, 2);
    auto record = fx.job(failed.id);
    EXPECT_EQ(record.pages[1].state, S::Queued);
    EXPECT_EQ(record.pages[2].state, S::Failed);
}

TEST_F(Lifecycle, CancelWritesOnlyQueuedAndRunningJobsAndLogs)
{
    // written and logged are separate because they differ in one case: cancelling a job already
    // cancelled logs the event again but changes nothing on disk.
    struct Case {
        JobState state;
        bool written, logged;
    };
    const Case cases[] = {
        { JobState::Queued, true, true },
        { JobState::Running, true, true },
        { JobState::Done, false, false },
        { JobState::Failed, false, false },
        { JobState::Cancelled, false, true },
    };
    unsigned n = 1;
    for (auto const& c : cases) {
        std::string label(to_word(c.state));
        auto job = add(n++, c.state);
        // The old stamp must survive the edit, as it serves as the marker: if it is still there
        // after the cancel, the record was not written. The old error shows in the same way
        // whether cancelling cleared it.
        fx.edit_unstamped(job.id, [](JobRecord& r) {
            r.updated_at = "2020-01-01T00:00:00Z";
            r.error = "旧的消息";
        });
        // Taken after the edit, so the comparison covers the whole file as it stood just before
        // the cancel.
        std::string before = file_text(fx.job_dir(job.id) / "job.json");
        LogCapture logs;
        auto summary = summary_of(cancel_job(*fx.context, job.id));
        auto record = fx.job(job.id);
        if (c.written) {
            EXPECT_EQ(summary["state"], "cancelled") << label;
            EXPECT_TRUE(summary["error"].is_null()) << label;
            EXPECT_NE(record.updated_at, "2020-01-01T00:00:00Z") << label;
            EXPECT_EQ(parse_job_record(file_text(fx.job_dir(job.id) / "job.json"))->state, JobState::Cancelled);
        } else {
            EXPECT_EQ(summary["state"], std::string(to_word(c.state))) << label;
            EXPECT_EQ(record.updated_at, "2020-01-01T00:00:00Z") << label;
            EXPECT_EQ(file_text(fx.job_dir(job.id) / "job.json"), before) << label;
        }
        auto events = logs.with_message("任务已取消，中断当前识别");
        ASSERT_EQ(events.size(), c.logged ? 1u : 0u) << label;
        if (c.logged) {
            EXPECT_EQ(events[0].field_value("id"), job.id);
            // No job is with the engine here, so nothing is stopped.
            EXPECT_EQ(events[0].field_value("stopped"), "false");
        }
    }
}

TEST_F(Lifecycle, CancelStopsTheEngineOnlyForTheJobItIsRecognising)
{
    auto queued = add(1, JobState::Queued);
    auto running = add(2, JobState::Running);
    // The delay must outlast the 1500 ms limit checked at the end; otherwise a page that simply
    // finished would look like an engine stopped at once.
    fx.behave({ { "sleep", { { "ocr.page", 2 } } } });

    // A page of the running job is with the engine while the queued job is cancelled.
    auto slow_page = [&](std::atomic<bool>& finished_ok) {
        // Names the running job as the one with the engine for as long as this object lives, which
        // spans the whole call. cancel_job stops the engine only when the id it is given matches.
        RecognisingJob recognising(fx.store(), running.id);
        auto reply = sidecar_call(*fx.context->engine, "ocr.page",
            Json { { "pageIndex", 1 }, { "layout", { { "regions", { { { "id", "r1" } } } }, { "pageIndex", 1 } } } },
            std::chrono::seconds(10));
        finished_ok = reply.ok();
    };
    std::atomic<bool> finished_ok { false };
    // std::thread copies its arguments, so std::ref is needed for the lambda to set this flag and
    // not a copy.
    std::thread page(slow_page, std::ref(finished_ok));
    // Waits until the engine has received the page. A cancel sent earlier could find no page in
    // progress and would prove nothing.
    ASSERT_TRUE(eventually([&] { return fx.calls().size() == 1; }));
    LogCapture logs;
    ASSERT_TRUE(cancel_job(*fx.context, queued.id).ok());
    // The flag is final only after the join, so the outcome is read below this line.
    page.join();
    EXPECT_TRUE(finished_ok) << "the other job's page was broken off";
    EXPECT_EQ(logs.with_message("任务已取消，中断当前识别").at(0).field_value("stopped"), "false");

    // Cancelling the job being recognised stops the engine at once.
    logs.clear();
    std::thread page2(slow_page, std::ref(finished_ok));
    // Recorded calls add up, so the second page shows as a count of 2.
    ASSERT_TRUE(eventually([&] { return fx.calls().size() == 2; }));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(cancel_job(*fx.context, running.id).ok());
    page2.join();
    EXPECT_FALSE(finished_ok);
    // The page is broken off well before its delay is over, so the cancel did not wait for the
    // reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(logs.with_message("任务已取消，中断当前识别").at(0).field_value("stopped"), "true");
}

// Workers mark a job running and back while a deletion comes in. The state the
// deletion checks must be the state in which it removes the job: a running job
// is never deleted under its runner. The markers step as fast as the lock
// allows, so a check made in a separate locked step before the removal leaves
// them a gap to slip into.
TEST_F(Lifecycle, DeleteChecksRunningInTheSameLockedStepAsTheRemoval)
{
    BookStore books(fx.temp.path() / "books");
    // A plain int is enough: the markers change it only inside with_records, and it is read after
    // they have all been joined.
    int removed_while_running = 0;
    for (unsigned round = 1; round <= 200; ++round) {
        std::string id = job_id(round);
        // The job's state as last set; changed and read under the store's mutex only.
        bool running = false;
        // The job is put in memory only, with no folder, since the race is about the record in the
        // map.
        fx.store().with_records([&](JobMap& records) { records.emplace(id, make_job(id, JobState::Done)); });
        std::atomic<bool> stop { false };
        std::vector<std::thread> markers;
        for (int m = 0; m < 4; ++m) {
            // Captures by reference are valid because the markers are joined before this round's
            // variables go out of scope.
            markers.emplace_back([&] {
                while (!stop) {
                    bool present = fx.store().with_records([&](JobMap& records) {
                        auto it = records.find(id);
                        if (it == records.end()) {
                            // Reached once the deletion has taken the record out. running still
                            // holds the last state set, so true means the job was removed while
                            // running. Resetting it keeps the other markers from counting the same
                            // removal again.
                            removed_while_running += running ? 1 : 0;
                            running = false;
                            return false;
                        }
                        // The flag and the record's state flip in one locked step, so they agree
                        // whenever another thread holds the lock.
                        running = !running;
                        it->second.state = running ? JobState::Running : JobState::Done;
                        return true;
                    });
                    if (!present)
                        return;
                }
            });
        }
        // Being refused as running is expected while the markers toggle, so the deletion is tried
        // until it meets the job in its Done state. Any other error fails the test and ends the
        // round.
        for (;;) {
            auto answer = delete_job(fx.store(), books, "local", id);
            if (answer.ok())
                break;
            if (answer.error() != "任务正在运行，无法删除") {
                ADD_FAILURE() << answer.error();
                break;
            }
        }
        // Also needed when the loop above ends on an unexpected error: the job is then still
        // present and the markers would never return by themselves.
        stop = true;
        for (auto& marker : markers)
            marker.join();
    }
    EXPECT_EQ(removed_while_running, 0);
}

TEST_F(Lifecycle, DeleteTakesTheJobOutOfEveryBook)
{
    auto job = add(1, JobState::Done);
    auto other = add(2, JobState::Done);
    BookStore books(fx.temp.path() / "books");
    // Puts the book both on disk and in memory: the deletion looks through the loaded books, and
    // the checks below read the files.
    auto book = [&](std::string id, uint32_t version, std::vector<std::string> jobs) {
        BookRecord record;
        record.id = std::move(id);
        record.title = "书";
        record.created_at = record.updated_at = "2024-01-01T00:00:00Z";
        record.version = version;
        record.job_ids = std::move(jobs);
        ASSERT_TRUE(save_book(books, record).ok());
        books.with_records([&](BookMap& map) { map.emplace(record.id, record); });
    };
    std::string a = fmt::format("book_{:032x}", 1), b = fmt::format("book_{:032x}", 2),
                c = fmt::format("book_{:032x}", 3);
    // Book a goes from version 0 to 2, the same result a book at version 1 gets. Book b goes from
    // 5 to 6, one step although the job is listed twice. Book c does not hold the job and stays at
    // 7.
    book(a, 0, { job.id, other.id });
    book(b, 5, { job.id, other.id, job.id });
    book(c, 7, { other.id });

    // The command has no result to give, and its answer is the JSON text "null".
    EXPECT_EQ(delete_job(fx.store(), books, "local", job.id).value(), "null");

    struct Expected {
        std::string id;
        uint32_t version;
        std::vector<std::string> jobs;
    };
    for (auto const& e : { Expected { a, 2, { other.id } }, Expected { b, 6, { other.id } },
             Expected { c, 7, { other.id } } }) {
        auto stored = book_record_from_json(file_text(books.book_folder(e.id) / "book.json"));
        ASSERT_TRUE(stored.ok()) << e.id;
        EXPECT_EQ(stored->version, e.version) << e.id;
        EXPECT_EQ(stored->job_ids, e.jobs) << e.id;
        // Version 7 belongs only to book c, so it serves here as the sign of a book that must not
        // be rewritten and must keep its old stamp.
        bool touched = e.version != 7;
        EXPECT_EQ(stored->updated_at != "2024-01-01T00:00:00Z", touched) << e.id;
    }
    EXPECT_FALSE(fs::exists(fx.job_dir(job.id)));
    EXPECT_TRUE(fs::exists(fx.job_dir(other.id)));
}

// The ".deleting" suffix marks a folder whose deletion was cut short. If the job of that id is
// loaded all the same, the leftover folder is removed, but the book entry belongs to the living
// job and must stay.
TEST_F(Lifecycle, AFolderSetAsideBesideALoadedJobOfThatIdLeavesItsBooksAlone)
{
    auto job = add(1, JobState::Done);
    fs::create_directories(fx.jobs_root() / (job.id + ".deleting") / "pages");
    BookStore books(fx.temp.path() / "books");
    auto record = holding_book(books, job.id);

    finish_interrupted_deletions(fx.store(), books);
    EXPECT_FALSE(fs::exists(fx.jobs_root() / (job.id + ".deleting")));
    EXPECT_TRUE(fs::exists(fx.job_dir(job.id) / "job.json"));
    auto members = books.with_records([&](BookMap& map) { return map.at(record.id).job_ids; });
    EXPECT_EQ(members, std::vector<std::string> { job.id });
}

TEST_F(Lifecycle, DeleteOfAJobWhoseFolderIsGoneSucceeds)
{
    auto job = add(1, JobState::Failed);
    BookStore books(fx.temp.path() / "books");
    auto record = holding_book(books, job.id);
    // holding_book fills only the memory, so the book is saved here to have a file to read back
    // after the deletion.
    ASSERT_TRUE(save_book(books, record).ok());
    // Only the folder goes; the record is still loaded. The deletion must treat a missing folder
    // as already removed and still clear the record and the book, whose version goes from 1 to 2.
    fs::remove_all(fx.job_dir(job.id));

    EXPECT_EQ(delete_job(fx.store(), books, "local", job.id).value(), "null");
    EXPECT_FALSE(load_job(fx.store(), job.id, "local").ok());
    auto stored = book_record_from_json(file_text(books.book_folder(record.id) / "book.json"));
    EXPECT_TRUE(stored->job_ids.empty());
    EXPECT_EQ(stored->version, 2u);
}

TEST_F(Lifecycle, DeleteReportsAFailedBookWriteAndStillDeletesTheJob)
{
    auto job = add(1, JobState::Done);
    BookStore books(fx.temp.path() / "books");
    // A folder that cannot be written stands for a failed book write.
    BookRecord record;
    record.id = fmt::format("book_{:032x}", 1);
    record.title = "书";
    record.job_ids = { job.id };
    // The book is known in memory only, so the deletion finds it there and then fails on writing
    // it out.
    books.with_records([&](BookMap& map) { map.emplace(record.id, record); });
    // A plain file takes the folder's name, so no book folder can be created under it. This makes
    // the write fail without depending on permissions, which a privileged user would bypass.
    ASSERT_TRUE(write_file(fx.temp.path() / "books", "a file where the books folder should be").ok());

    auto answer = delete_job(fx.store(), books, "local", job.id);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with("存储错误：")) << answer.error();
    // The error tells of the book alone. The job is gone although the answer failed, so a caller
    // cannot take a failed answer to mean that nothing was deleted.
    EXPECT_FALSE(load_job(fx.store(), job.id, "local").ok());
}

} // namespace
} // namespace kelpa::testing
