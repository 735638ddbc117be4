// The whole road through the command harness: a submitted file becomes a
// recognised job. With the stand-in engine for a kill and restart mid-job, and with
// the real engine on generated Tibetan pages.

#include "serve_process.h"

#include "base/files.h"
#include "base/text.h"
#include "jobs/job_test_support.h"
#include "support/stand_in_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kelpa::testing {
namespace {

using namespace std::chrono_literals;

const fs::path runner_test_dir = KELPA_RUNNER_TEST_DIR;

// The harness's environment: its own per-user folder under `root`, no HTTP port
// to fight over, no retention, and the interpreter given (no search).
std::map<std::string, std::string> serve_environment(const fs::path& root, const std::string& python)
{
    // A restart test hands the same map to both processes, so the second finds the jobs that the
    // first left under `root`.
    return {
        { "XDG_DATA_HOME", (root / "xdg").native() },
        { "KELPA_OCR_DATA_DIR", "" },
        { "KELPA_OCR_JOB_TTL_HOURS", "" },
        { "KELPA_OCR_API_PORT", "0" },
        { "KELPA_OCR_PYTHON", python },
        { "KELPA_FAKE_ENGINE_DIR", (root / "engine").native() },
        // Two worker processes: pages are prepared ahead, without every core of a shared machine.
        { "KELPA_OCR_WORKERS", "2" },
    };
}

// Polls get_job until `done` holds for the answer, or the time is up.
Json wait_for_job(ServeProcess& serve, const std::string& id, const std::function<bool(const Json&)>& done,
    std::chrono::seconds limit)
{
    // The steady clock keeps the limit independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json job;
    while (std::chrono::steady_clock::now() < deadline) {
        job = serve.ok("get_job", { { "id", id } });
        // The answer is tested for null first, because `done` looks up fields in it.
        if (!job.is_null() && done(job))
            return job;
        // A state that lasts less than this pause can be missed, so a condition passed as `done`
        // must hold for longer or stay true once reached.
        std::this_thread::sleep_for(100ms);
    }
    // Running out of time is not reported here. The caller gets the last answer, or null if there
    // was none, and has to check the state itself.
    return job;
}

// The three states in which a job rests. While it is queued or running, wait_for_job keeps
// polling.
bool finished(const Json& job)
{
    return job["state"] == "done" || job["state"] == "failed" || job["state"] == "cancelled";
}

// Works out the job's text from its pages a second time, so the tests can compare it with what the
// program stored. Each page is trimmed, blank pages are skipped and the rest are joined by a blank
// line: " a ", " " and "b" give "a", an empty line and "b".
std::string joined_page_texts(const Json& job)
{
    std::string text;
    for (auto const& page : job["pages"]) {
        std::string page_text = page["text"];
        auto trimmed = trim_unicode(page_text);
        if (trimmed.empty())
            continue;
        // The separator goes in only when something is already there, so a blank first page leaves
        // no empty lines at the start.
        if (!text.empty())
            text += "\n\n";
        text += trimmed;
    }
    return text;
}

// The first process is killed after one of three pages. The second is started on the same data and
// must finish the job without a new submission. The finished job then serves to try the remaining
// job commands.
TEST(PipelineWithFakeEngine, KillAndRestartMidJobQueuesTheJobAgainAndFinishesIt)
{
    TempDir temp;
    fs::create_directories(temp.path() / "engine");
    auto behave = [&](const Json& behaviour) {
        ASSERT_TRUE(write_file(temp.path() / "engine" / "behaviour.json", behaviour.dump()).ok());
    };
    // The key has no page number, so each reading takes 0.7 seconds. That is long enough for a
    // poll every 100 ms to see the moment when exactly one page is done.
    behave({ { "pages", 3 }, { "sleep", { { "ocr.page", 0.7 } } } });
    fs::path input = temp.path() / "经文.pdf";
    ASSERT_TRUE(write_file(input, "%PDF-fake").ok());
    auto env = serve_environment(temp.path(), stand_in_engine_script().native());

    std::string id;
    fs::path job_json;
    {
        ServeProcess serve(env);
        // The argument record also comes as an array of its fields in order.
        auto summary = serve.ok("submit_job", { { "args", Json::array({ input.native(), nullptr, "tibetan" }) } });
        ASSERT_EQ(summary["totalPages"], 3) << summary.dump();
        id = summary["id"];
        // The path is asked for while the process is alive, because the record is read straight
        // from disk after the kill.
        job_json = fs::path(serve.ok("app_info", Json::object())["jobsDir"].get<std::string>()) / id / "job.json";
        auto job = wait_for_job(serve, id, [](const Json& j) { return j["donePages"] == 1; }, 30s);
        ASSERT_EQ(job["state"], "running") << job.dump();
        serve.kill_now();
    }
    // The kill leaves the job marked as running on disk. Nothing will finish it by itself, so the
    // next start has to put it back in the queue.
    EXPECT_EQ(parse_job_record(file_text(job_json))->state, JobState::Running);

    // The behaviour file is rewritten without the delay before the new process starts, so the rest
    // of the test runs quickly.
    behave({ { "pages", 3 } });
    ServeProcess serve(env);
    // Only the id is carried over. The job must come back from disk and be run again by the new
    // process.
    auto job = wait_for_job(serve, id, finished, 30s);
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_TRUE(job["error"].is_null()) << job.dump();
    EXPECT_EQ(job["donePages"], 3);
    EXPECT_EQ(job["text"], "第1页\n\n第2页\n\n第3页");

    // The other job commands are reachable by name.
    auto retried = serve.ok("retry_page", { { "id", id }, { "index", 2 } });
    // The answer already shows the job as queued, so the wait that follows cannot mistake the
    // earlier "done" for the end of the retry.
    EXPECT_EQ(retried["state"], "queued") << retried.dump();
    job = wait_for_job(serve, id, finished, 30s);
    EXPECT_EQ(job["state"], "done");
    // Cancelling a job that has finished is not an error and changes nothing: it stays done.
    EXPECT_EQ(serve.ok("cancel_job", { { "id", id } })["state"], "done");
    EXPECT_EQ(serve.ok("retry_job", { { "id", id } })["state"], "queued");
    job = wait_for_job(serve, id, finished, 30s);
    // call returns a success flag and the raw answer, where ok gives the parsed value. The raw
    // text is needed here to see that the answer is the word null, and below to read the refusal.
    auto deleted = serve.call("delete_job", { { "id", id } });
    ASSERT_TRUE(deleted && deleted->first) << (deleted ? deleted->second : "no answer");
    EXPECT_EQ(deleted->second, "null");
    EXPECT_FALSE(fs::exists(job_json.parent_path()));
    EXPECT_EQ(serve.call("get_job", { { "id", id } })->second, "任务不存在");
}

// Checks for the two programs, for the Tibetan language data and for the two Python packages,
// which are imported as fitz and PIL. The -x of grep asks for a whole line, so a longer language
// name that contains "bod" does not count.
bool real_engine_available()
{
    return fs::exists("/usr/bin/python3") && fs::exists("/usr/bin/tesseract")
        && std::system("/usr/bin/tesseract --list-langs 2>/dev/null | grep -qx bod") == 0
        && std::system("/usr/bin/python3 -c 'import fitz, PIL' 2>/dev/null") == 0;
}

TEST(PipelineWithRealEngine, GeneratedTibetanPdfAndBookPageAreRecognised)
{
    // Missing tools make this test fail instead of being skipped, so an incomplete machine cannot
    // pass for a good run.
    if (!real_engine_available())
        FAIL() << "python3 with PyMuPDF and Pillow, and tesseract with bod, are needed"
               << " (scripts/bootstrap.sh installs them)";
    TempDir temp;
    fs::path pdf = temp.path() / "pecha.pdf";
    fs::path png = temp.path() / "book-page.png";
    std::string make = (runner_test_dir / "make_tibetan_inputs.py").native();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + make + " pecha-pdf " + pdf.native() + " 3").c_str()), 0);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + make + " book-png " + png.native()).c_str()), 0);

    ServeProcess serve(serve_environment(temp.path(), "/usr/bin/python3"));
    // Here the arguments come as an object with named fields, the other form that submit_job
    // accepts. Both jobs are submitted before either is waited for, so the second has to queue
    // behind the first.
    auto pecha = serve.ok("submit_job", { { "args", { { "path", pdf.native() }, { "mode", "tibetan" } } } });
    auto book = serve.ok("submit_job", { { "args", { { "path", png.native() }, { "mode", "books" } } } });
    ASSERT_EQ(pecha["totalPages"], 3) << pecha.dump();
    ASSERT_EQ(book["totalPages"], 1) << book.dump();
    EXPECT_EQ(book["kind"], "image");
    fs::path jobs_dir = serve.ok("app_info", Json::object())["jobsDir"].get<std::string>();

    struct Expect {
        std::string id;
        size_t pages;
        std::string mode;
    };
    // Real recognition is slow, so each job gets up to ten minutes. The first wait ends as soon as
    // its job does.
    for (auto const& e : { Expect { pecha["id"], 3, "tibetan" }, Expect { book["id"], 1, "books" } }) {
        auto job = wait_for_job(serve, e.id, finished, 600s);
        ASSERT_EQ(job["state"], "done") << job.dump().substr(0, 2000);
        EXPECT_TRUE(job["error"].is_null());
        EXPECT_EQ(job["mode"], e.mode);
        ASSERT_EQ(job["pages"].size(), e.pages);
        for (auto const& page : job["pages"]) {
            std::string label = e.mode + " page " + page["index"].dump();
            EXPECT_EQ(page["state"], "done") << label;
            std::string text = page["text"];
            // Tibetan letters are three bytes in UTF-8, beginning 0xE0 0xBD or 0xE0 0xBC.
            EXPECT_NE(text.find("\xE0\xBD"), std::string::npos) << label << ": " << text;
            EXPECT_TRUE(page["lines"].is_array() && !page["lines"].empty()) << label;
            EXPECT_GT(page["dimensions"]["width"].get<double>(), 0) << label;
            EXPECT_GT(page["dimensions"]["height"].get<double>(), 0) << label;
        }
        // The stored text must equal the one rebuilt from the pages, which ties the job's text to
        // its page texts in both modes.
        EXPECT_EQ(job["text"], joined_page_texts(job)) << e.mode;
        EXPECT_FALSE(fs::exists(jobs_dir / e.id / "crops")) << e.mode;
        // The crops are removed after the run but the page images stay.
        EXPECT_TRUE(fs::exists(jobs_dir / e.id / "pages" / "page-001.jpg")) << e.mode;
    }

    // A corrected line changes that line only: the page text keeps the structure
    // recognition gave it (lines of a block on their own lines, blocks apart).
    auto recognised = serve.ok("get_job", { { "id", pecha["id"] } })["pages"][0];
    std::string before = recognised["text"];
    Json corrected;
    // Looks for a line with a line break directly on both sides, which means it has neighbours in
    // the same block. The size is in bytes: more than 6 asks for more than two Tibetan letters, so
    // that a tiny fragment is not chosen.
    for (auto const& line : recognised["lines"]) {
        std::string text = line["text"];
        if (text.size() > 6 && before.find("\n" + text + "\n") != std::string::npos) {
            corrected = line;
            break;
        }
    }
    // An object here means that the loop found a line. Without one there is nothing to correct, so
    // the test ends and prints the page text.
    ASSERT_TRUE(corrected.is_object()) << "no line inside a block: " << before;
    std::string old_text = corrected["text"];
    std::string expected = before;
    // The search includes both line breaks so that only a whole line matches. Adding 1 steps over
    // the first break, and the length covers just the old text, so both breaks stay.
    expected.replace(expected.find("\n" + old_text + "\n") + 1, old_text.size(), "ཀ་ཁ་ག།");
    // The line is addressed by its own id, and the page by its index, which starts at 1.
    auto edited = serve.ok("save_block", { { "id", pecha["id"] }, { "page", 1 }, { "block", corrected["id"] }, { "text", "ཀ་ཁ་ག།" } });
    EXPECT_EQ(edited["pages"][0]["text"], expected);
}

// Files the engine cannot read are refused at submission with the engine's
// reason, and no job is made for them.
TEST(PipelineWithRealEngine, UnreadableFilesAreRefusedAtSubmission)
{
    if (!real_engine_available())
        GTEST_SKIP() << "python3 with PyMuPDF and Pillow, and tesseract with bod, are needed";
    TempDir temp;
    struct Case {
        std::string name, bytes, refusal_start;
    };
    // One case each for an unsupported format, a damaged PDF and an empty file. Only the start of
    // the message is compared, since what follows can vary with the file.
    const Case cases[] = {
        { "notes.txt", "ཀ་ཁ་ག་ང་། plain text, not a scan\n", "不支持的文件格式：" },
        { "broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog", "无法读取 PDF：" },
        { "empty.png", "", "文件为空：" },
    };
    ServeProcess serve(serve_environment(temp.path(), "/usr/bin/python3"));
    for (auto const& c : cases) {
        fs::path path = temp.path() / c.name;
        ASSERT_TRUE(write_file(path, c.bytes));
        auto answer = serve.call("submit_job", { { "args", { { "path", path.native() }, { "mode", "tibetan" } } } });
        ASSERT_TRUE(answer) << c.name;
        // The first member is the success flag, and with a refusal the second holds the message
        // for the user.
        EXPECT_FALSE(answer->first) << c.name;
        EXPECT_TRUE(answer->second.starts_with(c.refusal_start)) << c.name << ": " << answer->second;
    }
    EXPECT_EQ(serve.ok("list_jobs", Json::object()), Json::array());
    fs::path jobs_dir = serve.ok("app_info", Json::object())["jobsDir"].get<std::string>();
    // An empty list is not enough: a refused file must not leave a job folder on disk either.
    EXPECT_TRUE(fs::is_empty(jobs_dir));
}

TEST(PipelineWithRealEngine, KillAndRestartMidJobFinishesTheJob)
{
    if (!real_engine_available())
        FAIL() << "python3 with PyMuPDF and Pillow, and tesseract with bod, are needed"
               << " (scripts/bootstrap.sh installs them)";
    TempDir temp;
    fs::path pdf = temp.path() / "pecha.pdf";
    std::string make = (runner_test_dir / "make_tibetan_inputs.py").native();
    // Enough pages that the job is still running when the first is done.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + make + " pecha-pdf " + pdf.native() + " 16").c_str()), 0);
    auto env = serve_environment(temp.path(), "/usr/bin/python3");

    std::string id;
    fs::path jobs_dir;
    {
        ServeProcess serve(env);
        auto summary = serve.ok("submit_job", { { "args", { { "path", pdf.native() } } } });
        ASSERT_EQ(summary["totalPages"], 16) << summary.dump();
        id = summary["id"];
        jobs_dir = serve.ok("app_info", Json::object())["jobsDir"].get<std::string>();
        // The condition is "at least one" because a real page may be finished between two polls,
        // and a test for exactly one could then never hold.
        auto job = wait_for_job(serve, id, [](const Json& j) { return j["donePages"] >= 1; }, 300s);
        // If all pages were already done the kill would prove nothing, so the test insists that
        // the job is still running.
        ASSERT_EQ(job["state"], "running") << job.dump().substr(0, 400);
        serve.kill_now();
    }
    // The orphaned engine finishes the request it holds, then meets the end of its input.
    std::this_thread::sleep_for(3s);

    ServeProcess serve(env);
    auto job = wait_for_job(serve, id, finished, 300s);
    ASSERT_EQ(job["state"], "done") << job.dump().substr(0, 400);
    EXPECT_TRUE(job["error"].is_null());
    EXPECT_EQ(job["donePages"], 16);
    // The check covers each page, those read before the kill and those read after it, so a page
    // lost or left empty by the restart would show.
    for (auto const& page : job["pages"])
        EXPECT_NE(page["text"].get<std::string>().find("\xE0\xBD"), std::string::npos) << page["index"];
    EXPECT_EQ(job["text"], joined_page_texts(job));
    // The restarted run also clears the crops, including any that the killed process left behind.
    EXPECT_FALSE(fs::exists(jobs_dir / id / "crops"));
}

} // namespace
} // namespace kelpa::testing
