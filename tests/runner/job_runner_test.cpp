// The job runner and the worker's finishing of a job, against the stand-in engine.

#include "runner_test_support.h"

#include "base/log.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

namespace kelpa::testing {
namespace {

using S = JobState;

// The number is written in hex and padded with zeros to 32 digits, so job_id(1) is "job_" followed
// by 31 zeros and a 1, and job_id(10) ends in "a".
std::string job_id(unsigned n) { return fmt::format("job_{:032x}", n); }

// Keeps the record's page order, so one comparison checks both the number of pages and the state
// of each.
std::vector<S> page_states(const JobRecord& record)
{
    std::vector<S> states;
    for (auto const& page : record.pages)
        states.push_back(page.state);
    return states;
}

// GoogleTest builds a new Runner for each test, so each starts with its own RunnerFixture. That is
// why the tests can all use job_id(1) without meeting one another's jobs.
class Runner : public ::testing::Test {
protected:
    RunnerFixture fx;
};

TEST_F(Runner, TibetanJobRendersThenLaysOutAndReadsEachPage)
{
    // Page 2 is read as spaces only. Such a reading is still a success, so the page ends Done and
    // counts among the three done pages.
    fx.behave({ { "pages", 3 }, { "texts", { { "2", "   " } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued, S::Queued });

    auto record = fx.run(job.id);

    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize", "layout.auto:1", "ocr.page:1", "layout.auto:2",
                                   "ocr.page:2", "layout.auto:3", "ocr.page:3" }));
    // The indexes below follow the order just checked: call 0 renders, calls 1, 3 and 5 are the
    // layouts of pages 1 to 3, and calls 2, 4 and 6 are their readings. A new call in the sequence
    // would shift them all.
    auto calls = fx.calls();
    auto dir = fx.job_dir(job.id);
    // Page indexes start at 1, both in the requests and in the image names: image(1) ends in
    // page-001.jpg. The vectors in the record start at 0, so pages[0] is page 1.
    auto image = [&](uint32_t index) { return (dir / "pages" / page_image_name(index)).native(); };
    // With no page limit in the settings, maxPages is still sent, as an explicit null, and the
    // whole-object comparison would fail if the key were left out.
    EXPECT_EQ(calls[0].params, Json({ { "input", (dir / "original").native() }, { "outputDir", (dir / "pages").native() },
                                   { "maxPagePixels", 120000000 }, { "maxPages", nullptr } }));
    // Each page request names the pages that follow, for the engine to prepare meanwhile.
    EXPECT_EQ(calls[1].params, Json({ { "image", image(1) }, { "outDir", (dir / "crops" / "1").native() }, { "pageIndex", 1 },
                                   { "maxPagePixels", 120000000 },
                                   { "ahead", Json::array({ { { "image", image(2) }, { "pageIndex", 2 } },
                                                  { { "image", image(3) }, { "pageIndex", 3 } } }) } }));
    EXPECT_EQ(calls[3].params["ahead"], Json::array({ { { "image", image(3) }, { "pageIndex", 3 } } }));
    EXPECT_FALSE(calls[5].params.contains("ahead")) << "the last page names none";
    // The reading is given the same folder that the layout of its page had as outDir, which is how
    // the crops pass from one call to the other.
    EXPECT_EQ(calls[2].params["cropsDir"], (dir / "crops" / "1").native());
    EXPECT_EQ(calls[2].params["image"], (dir / "pages" / "page-001.jpg").native());

    EXPECT_EQ(record.state, S::Done);
    EXPECT_FALSE(record.error);
    EXPECT_EQ(record.done_pages, 3u);
    EXPECT_EQ(page_states(record), (std::vector<S> { S::Done, S::Done, S::Done }));
    // The page keeps the engine's text as it came, with its outer spaces. Trimming happens only
    // when the job's text is joined, so record.text below has "第1页" without them.
    EXPECT_EQ(record.pages[0].text, "  第1页  ");
    EXPECT_EQ(record.pages[0].lines, Json::array({ { { "text", "第1页" }, { "box", { 0, 0, 10, 10 } } } }));
    ASSERT_TRUE(record.pages[0].dimensions);
    EXPECT_EQ(record.pages[0].dimensions->width, 1000);
    EXPECT_EQ(record.pages[0].dimensions->height, 400);
    EXPECT_EQ(record.pages[0].segmentation, Json({ { "page", 1 } }));
    // Trimmed page texts joined by a blank line; the blank page adds nothing.
    EXPECT_EQ(record.text, "第1页\n\n第3页");
    // The crops serve only the run and are gone once it ends.
    EXPECT_FALSE(fs::exists(dir / "crops"));
    EXPECT_EQ(parse_job_record(file_text(dir / "job.json"))->state, S::Done);
}

// The engine is set up with five pages, but both the limit and the job's own count are two. The
// limit reaches the engine as maxPages, and only pages 1 and 2 are read.
TEST_F(Runner, BooksJobReadsWholePagesWithThePageLimit)
{
    ASSERT_TRUE(save_settings(fx.settings_dir(), AppSettings { .data_dir = std::nullopt, .max_pages = 2 }).ok());
    fx.behave({ { "pages", 5 } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued }, OcrMode::Books);

    auto record = fx.run(job.id);

    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize", "ocr.document:1", "ocr.document:2" }));
    EXPECT_EQ(fx.calls()[0].params["maxPages"], 2);
    auto image = [&](uint32_t index) { return (fx.job_dir(job.id) / "pages" / page_image_name(index)).native(); };
    // A whole-page request carries neither a crops folder nor a pixel limit, only the image, its
    // index and the pages ahead.
    EXPECT_EQ(fx.calls()[1].params, Json({ { "image", image(1) }, { "pageIndex", 1 },
                                        { "ahead", Json::array({ { { "image", image(2) }, { "pageIndex", 2 } } }) } }));
    EXPECT_EQ(record.state, S::Done);
    EXPECT_EQ(record.text, "第1页\n\n第2页");
}

// One page is done, one failed and one was never tried. The run must take up the last two and
// leave the first exactly as it was.
TEST_F(Runner, RetryReusesTheImagesAndSkipsDonePages)
{
    auto job = fx.add_job(job_id(1), { S::Done, S::Failed, S::Queued });
    // All three images are in place, so the run has no reason to render and the call list below
    // starts with a layout.
    fx.render_pages(job.id, 3);
    // Hand edits: the done page keeps its mark, the recognised page's text is the engine's again.
    fx.edit(job.id, [](JobRecord& r) { r.pages[0].edited = r.pages[1].edited = true; });

    auto record = fx.run(job.id);

    EXPECT_EQ(fx.call_names(),
        (std::vector<std::string> { "layout.auto:2", "ocr.page:2", "layout.auto:3", "ocr.page:3" }));
    // Only the pages still to do are named ahead.
    EXPECT_EQ(fx.calls()[0].params["ahead"],
        Json::array({ { { "image", (fx.job_dir(job.id) / "pages" / "page-003.jpg").native() }, { "pageIndex", 3 } } }));
    // The done page's earlier text is untouched, and it still takes its place at the front of the
    // joined job text.
    EXPECT_EQ(record.pages[0].text, "旧1");
    EXPECT_EQ(record.text, "旧1\n\n第2页\n\n第3页");
    EXPECT_EQ(record.state, S::Done);
    EXPECT_TRUE(record.pages[0].edited);
    EXPECT_FALSE(record.pages[1].edited);
}

// Two of three images exist, so page 3 has none. The run does not fill the gap alone: it renders
// the whole document again.
TEST_F(Runner, AMissingLastImageRendersAgainFromScratch)
{
    fx.behave({ { "pages", 3 } });
    auto job = fx.add_job(job_id(1), { S::Done, S::Queued, S::Queued });
    fx.render_pages(job.id, 2);
    // A file that rendering would not overwrite. Its absence afterwards shows that the pages
    // folder is emptied before the new images are put in.
    ASSERT_TRUE(write_file(fx.job_dir(job.id) / "pages" / "stray.txt", "x").ok());

    (void)fx.run(job.id);

    EXPECT_EQ(fx.call_names().front(), "rasterize");
    EXPECT_FALSE(fs::exists(fx.job_dir(job.id) / "pages" / "stray.txt"));
    EXPECT_TRUE(fs::exists(fx.job_dir(job.id) / "pages" / "page-003.jpg"));
}

// With neither the original nor images there is nothing to render from. The run makes no rasterize
// call and does not fail the job itself, but sends each page and leaves the answer to the engine.
TEST_F(Runner, NoOriginalAndNoImagesSendsThePagesAnyway)
{
    auto job = fx.add_job(job_id(1), { S::Queued });
    fs::remove(fx.job_dir(job.id) / "original");
    (void)fx.run(job.id);
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "layout.auto:1", "ocr.page:1" }));
}

TEST_F(Runner, MorePagesRenderedThanCountedAreAllRecognised)
{
    // The count fell back to one page at creation; rendering finds three.
    fx.behave({ { "pages", 3 } });
    // The job is created with a single page entry, so the entries for pages 2 and 3 have to be
    // added by the run after rendering.
    auto job = fx.add_job(job_id(1), { S::Queued }, OcrMode::Books);

    auto record = fx.run(job.id);

    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize", "ocr.document:1", "ocr.document:2",
                                   "ocr.document:3" }));
    // The total grows from 1 to 3 along with the page list, and the last check of this test makes
    // sure that the new total is on disk as well.
    EXPECT_EQ(record.total_pages, 3u);
    EXPECT_EQ(record.done_pages, 3u);
    EXPECT_EQ(page_states(record), (std::vector<S> { S::Done, S::Done, S::Done }));
    EXPECT_EQ(parse_job_record(file_text(fx.job_dir(job.id) / "job.json"))->total_pages, 3u);
}

// Three of four pages fail, in two different steps. A page failure belongs to its page: the run
// goes on to the next one and the job still ends Done, with the failures named in its error.
TEST_F(Runner, PageFailuresAreStoredAndTheRunGoesOn)
{
    // A key under "fail" is a call name with a page number, so each entry breaks one call and the
    // other calls for the same page still answer.
    fx.behave({ { "pages", 4 },
        { "fail",
            { { "ocr.page:1", { { "code", "HTTP" }, { "message", "上游返回 503" } } },
                { "layout.auto:2", { { "code", "HTTP" }, { "message", "上游返回 504" } } },
                { "ocr.page:4", { { "code", "X" }, { "message", "端口 15023 无响应" } } } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued, S::Queued, S::Queued });
    fx.render_pages(job.id, 4);
    // A page that failed keeps what it had.
    fx.edit(job.id, [](JobRecord& r) { r.pages[3].text = "旧的"; });

    LogCapture logs;
    auto record = fx.run(job.id);

    EXPECT_EQ(page_states(record), (std::vector<S> { S::Failed, S::Failed, S::Done, S::Failed }));
    // Both failed readings, pages 1 and 4, are stored with a hint to retry the page added to the
    // engine's message. The failed layout of page 2 is stored in the engine's words alone.
    EXPECT_EQ(record.pages[0].error, "上游返回 503。可点「重试本页」。");
    EXPECT_EQ(record.pages[1].error, "上游返回 504");
    EXPECT_EQ(record.pages[3].error, "端口 15023 无响应。可点「重试本页」。");
    EXPECT_EQ(record.pages[3].text, "旧的");
    // A failed layout skips the reading of its page.
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "layout.auto:1", "ocr.page:1", "layout.auto:2",
                                   "layout.auto:3", "ocr.page:3", "layout.auto:4", "ocr.page:4" }));
    EXPECT_EQ(record.state, S::Done);
    // Only successful pages count as done, here page 3 alone, even though all four have been dealt
    // with.
    EXPECT_EQ(record.done_pages, 1u);
    EXPECT_EQ(record.error, "3 页未识别成功（第 1、2、4 页），可单独重试这些页");
    auto warning = logs.with_message("任务完成但有页面失败");
    // The size is asserted before the element is used, so a missing event ends the test here
    // instead of indexing an empty list.
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].field_value("failed_pages"), "3");
}

// The message gives the full count but names twelve pages at most. The cases sit on both sides of
// that bound, and a whole run then has to produce the same wording.
TEST_F(Runner, CompletionMessageListsAtMostTwelvePages)
{
    struct Case {
        std::vector<uint32_t> unfinished;
        std::string message;
    };
    // Twelve pages are all named. With thirteen the count says 13, the list stops at 12, and "等"
    // marks that it was cut.
    const Case cases[] = {
        { { 3 }, "1 页未识别成功（第 3 页），可单独重试这些页" },
        { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 },
            "12 页未识别成功（第 1、2、3、4、5、6、7、8、9、10、11、12 页），可单独重试这些页" },
        { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 },
            "13 页未识别成功（第 1、2、3、4、5、6、7、8、9、10、11、12 等 页），可单独重试这些页" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(completion_message(c.unfinished), c.message);

    // Through a whole run: thirteen failing pages.
    fx.behave({ { "fail", { { "ocr.document", { { "code", "X" }, { "message", "坏页" } } } } } });
    // The "fail" key above has no page number, so it applies to the reading of every page and all
    // thirteen fail. That gives the same list as cases[2].
    auto job = fx.add_job(job_id(1), std::vector<S>(13, S::Queued), OcrMode::Books);
    fx.render_pages(job.id, 13);
    EXPECT_EQ(fx.run(job.id).error, cases[2].message);
}

// Without images no page can be read, so a failed rendering ends the whole job. The engine's
// message becomes the job's error unchanged, and no page call follows.
TEST_F(Runner, RenderingFailureFailsTheJob)
{
    fx.behave({ { "fail", { { "rasterize", { { "code", "DOCUMENT_UNREADABLE" }, { "message", "无法渲染任何页面：坏文件" } } } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued });
    LogCapture logs;
    auto record = fx.run(job.id);
    EXPECT_EQ(record.state, S::Failed);
    EXPECT_EQ(record.error, "无法渲染任何页面：坏文件");
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize" }));
    EXPECT_EQ(logs.with_message("任务失败").at(0).field_value("message"), "无法渲染任何页面：坏文件");
}

// The code CANCELLED alone does not make a job Cancelled. Nobody called cancel_job here, so the
// run treats the answer as a failure of the job, whether it comes from rendering or from the
// reading of a page.
TEST_F(Runner, AnEngineCancellationNobodyAskedForFailsTheJob)
{
    const Json cancelled = { { "code", "CANCELLED" }, { "message", "引擎取消了请求" } };
    for (std::string key : { "rasterize", "ocr.page:2" }) {
        fx.behave({ { "pages", 2 }, { "fail", { { key, cancelled } } } });
        // Both rounds share one fixture, so each needs an id of its own: 1 for the rendering
        // round, 2 for the reading round.
        auto job = fx.add_job(job_id(key == "rasterize" ? 1 : 2), { S::Queued, S::Queued });
        auto record = fx.run(job.id);
        EXPECT_EQ(record.state, S::Failed) << key;
        EXPECT_EQ(record.error, "引擎取消了请求") << key;
        // The page the engine gave up on is not marked failed.
        EXPECT_NE(record.pages[1].state, S::Failed) << key;
    }
}

// A field of the wrong type or range counts as absent and does not fail the page: all three pages
// end Done. The run is checked first, then the two reading functions on their own.
TEST_F(Runner, ReplyFieldsAreReadStrictly)
{
    // Page 1 has a number for its text and a zero width, page 2 has one usable warning among four
    // entries, and page 3 gets a string where an object belongs.
    fx.behave({ { "pages", 3 },
        { "reply",
            { { "ocr.document:1", { { "text", 12 }, { "dimensions", { { "width", 0 }, { "height", 5 } } } } },
                { "ocr.document:2",
                    { { "text", "b" }, { "dimensions", { { "width", 1.5 }, { "height", 2 } } },
                        { "warnings", Json::array({ "识别存疑", 3, "", nullptr }) } } },
                { "ocr.document:3", "not an object" } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued, S::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 3);
    // Old values are put in first, so the empty fields below show that a new reading clears what
    // it does not supply instead of leaving the last result mixed in.
    fx.edit(job.id, [](JobRecord& r) {
        r.pages[0].dimensions = PageDimensions { 1, 1 };
        r.pages[0].segmentation = Json::object();
        r.pages[0].warnings = { "上一次的警告" };
    });
    auto record = fx.run(job.id);
    EXPECT_EQ(page_states(record), (std::vector<S> { S::Done, S::Done, S::Done }));
    EXPECT_EQ(record.pages[0].text, "");
    EXPECT_TRUE(record.pages[0].lines.is_null());
    EXPECT_FALSE(record.pages[0].dimensions);
    EXPECT_FALSE(record.pages[0].segmentation);
    EXPECT_TRUE(record.pages[0].warnings.empty()); // a new reading replaces the warnings of the last
    ASSERT_TRUE(record.pages[1].dimensions);
    // Sizes need not be whole numbers: a width of 1.5 is kept as it is.
    EXPECT_EQ(record.pages[1].dimensions->width, 1.5);
    // Of the four entries the number, the empty string and the null are dropped, and the one real
    // text stays.
    EXPECT_EQ(record.pages[1].warnings, std::vector<std::string> { "识别存疑" });
    // Pages 1 and 3 have empty texts, so they add neither words nor blank lines to the job's text.
    EXPECT_EQ(record.text, "b");

    struct Case {
        Json reply;
        bool read;
    };
    // Width and height must both be present, both be numbers and both be above zero. One bad side
    // discards the pair, so there is never a half-filled size.
    const Case cases[] = {
        { { { "dimensions", { { "width", 3 }, { "height", 4 } } } }, true },
        { { { "dimensions", { { "width", 3 }, { "height", -4 } } } }, false },
        { { { "dimensions", { { "width", "3" }, { "height", 4 } } } }, false },
        { { { "dimensions", { { "width", 3 } } } }, false },
        { { { "dimensions", Json::array({ 3, 4 }) } }, false },
        { Json::object(), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_page_dimensions(c.reply).has_value(), c.read) << c.reply.dump();

    struct WarningCase {
        Json reply;
        std::vector<std::string> warnings;
    };
    // Only strings directly inside a "warnings" array are taken. A bare string is not treated as a
    // list of one, nested arrays and objects are not searched, and a reply that is itself an array
    // gives nothing.
    const WarningCase warning_cases[] = {
        { { { "warnings", Json::array({ "甲", "乙" }) } }, { "甲", "乙" } },
        { { { "warnings", Json::array() } }, {} },
        { { { "warnings", "甲" } }, {} },
        { { { "warnings", Json::array({ Json::array({ "甲" }), { { "text", "乙" } } }) } }, {} },
        { Json::array({ "甲" }), {} },
    };
    for (auto const& c : warning_cases)
        EXPECT_EQ(read_page_warnings(c.reply), c.warnings) << c.reply.dump();
}

// The engine would hold page 2 for 30 seconds. Ending within one second shows that the
// cancellation interrupts the call in progress and does not wait for its answer.
TEST_F(Runner, CancelDuringASlowPageEndsTheRunAtOnce)
{
    fx.behave({ { "pages", 3 }, { "sleep", { { "ocr.page:2", 30 } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued, S::Queued });
    LogCapture logs;
    // The run blocks its thread, so it gets one of its own while the test thread cancels.
    std::thread worker([&] { pick_and_run_job(*fx.context); });
    // Five calls are the rendering, two for page 1, and the layout and reading of page 2.
    // Cancelling earlier could hit another step and change the page states expected below.
    EXPECT_TRUE(eventually([&] { return fx.call_names().size() == 5; })); // ocr.page:2 is with the engine

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(cancel_job(*fx.context, job.id).ok());
    worker.join();

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    auto record = fx.job(job.id);
    EXPECT_EQ(record.state, S::Cancelled);
    // Page 1 keeps its result. The interrupted page goes back to Queued with no error, so a later
    // retry would find it still to do.
    EXPECT_EQ(page_states(record), (std::vector<S> { S::Done, S::Queued, S::Queued }));
    EXPECT_FALSE(record.pages[1].error);
    EXPECT_EQ(logs.with_message("任务已取消").size(), 1u);
    // The field "stopped" tells that there was a running request to interrupt when the
    // cancellation came.
    EXPECT_EQ(logs.with_message("任务已取消，中断当前识别").at(0).field_value("stopped"), "true");
    EXPECT_EQ(parse_job_record(file_text(fx.job_dir(job.id) / "job.json"))->state, S::Cancelled);
    EXPECT_FALSE(fs::exists(fx.job_dir(job.id) / "crops"));
}

// The same promise for the first step: a rendering that would take 30 seconds is broken off, and
// no page is sent afterwards.
TEST_F(Runner, CancelDuringRenderingEndsTheRunAtOnce)
{
    fx.behave({ { "pages", 2 }, { "sleep", { { "rasterize", 30 } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued });
    LogCapture logs;
    std::thread worker([&] { pick_and_run_job(*fx.context); });
    EXPECT_TRUE(eventually([&] { return fx.call_names().size() == 1; }));

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(cancel_job(*fx.context, job.id).ok());
    worker.join();

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(fx.job(job.id).state, S::Cancelled);
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize" }));
    EXPECT_EQ(logs.with_message("任务已取消").size(), 1u);
}

TEST_F(Runner, ACancellationThatArrivesAtTheEndIsNotOverwritten)
{
    // The last page is already with the engine when the job is marked cancelled
    // without stopping it: the page is stored, the run completes, and the
    // worker leaves the cancellation in place.
    fx.behave({ { "pages", 2 }, { "sleep", { { "ocr.document:2", 0.5 } } } });
    // In Books mode each page is one call, so the third call below, after rendering and page 1, is
    // the reading of page 2, the last page.
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued }, OcrMode::Books);
    std::thread worker([&] { pick_and_run_job(*fx.context); });
    EXPECT_TRUE(eventually([&] { return fx.call_names().size() == 3; }));
    // Unlike cancel_job, this changes the job in the store and leaves the engine's request alone,
    // so page 2 is answered after its half second.
    EXPECT_TRUE(mark_job_cancelled(fx.store(), "local", job.id).ok());
    worker.join();

    auto record = fx.job(job.id);
    EXPECT_EQ(record.state, S::Cancelled);
    EXPECT_EQ(record.done_pages, 2u);
    // The page stored after the cancellation's own write reaches the disk too.
    EXPECT_EQ(parse_job_record(file_text(fx.job_dir(job.id) / "job.json"))->done_pages, 2u);
}

TEST_F(Runner, ACancellationBetweenPagesDropsThePagesNamedAheadAndKeepsTheLastPageOnDisk)
{
    // Half a second is enough time to mark the job while page 2 is being read, and short enough to
    // let that reading finish.
    fx.behave({ { "sleep", { { "ocr.document:2", 0.5 } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued, S::Queued, S::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 4);
    std::thread worker([&] { pick_and_run_job(*fx.context); });
    EXPECT_TRUE(eventually([&] { return fx.call_names().size() == 2; })); // page 2 is with the engine
    EXPECT_TRUE(mark_job_cancelled(fx.store(), "local", job.id).ok());
    worker.join();

    // The reading of page 2 had named pages 3 and 4 for the engine to prepare. As they will not be
    // read, the run closes with an ocr.ahead call whose empty list takes them back.
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "ocr.document:1", "ocr.document:2", "ocr.ahead" }));
    EXPECT_EQ(fx.calls().back().params, Json({ { "pages", Json::array() } }));
    auto stored = parse_job_record(file_text(fx.job_dir(job.id) / "job.json"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->state, S::Cancelled);
    // Page 2 was finished by the engine after the cancellation, and its result is kept. Pages 3
    // and 4 stay Queued because the run looks at the job's state before it sends another page.
    EXPECT_EQ(page_states(*stored), (std::vector<S> { S::Done, S::Done, S::Queued, S::Queued }));
}

TEST_F(Runner, AJobDeletedWhileRunningIsNotWrittenBack)
{
    fx.behave({ { "pages", 2 }, { "sleep", { { "ocr.document:1", 0.5 } } } });
    auto job = fx.add_job(job_id(1), { S::Queued, S::Queued }, OcrMode::Books);
    fx.render_pages(job.id, 2);
    std::thread worker([&] { pick_and_run_job(*fx.context); });
    EXPECT_TRUE(eventually([&] { return fx.call_names().size() == 1; }));
    // The record goes before the folder. When page 1 is answered the job is no longer in the
    // store, and the folder must not come back through a late write of job.json.
    fx.store().with_records([&](JobMap& records) { records.erase(job.id); });
    fs::remove_all(fx.job_dir(job.id));
    worker.join();
    EXPECT_FALSE(fs::exists(fx.job_dir(job.id)));
    // No page after it; the page named ahead is dropped.
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "ocr.document:1", "ocr.ahead" }));
}

// Five pages meet a limit of two. Pages 3 to 5 stay Queued without an error and are counted apart
// from the failed ones, so that a retry can take them up later.
TEST_F(Runner, PagesPastThePageLimitAreNeitherSentNorFailedAndARetryWithAHigherLimitReadsThem)
{
    ASSERT_TRUE(save_settings(fx.settings_dir(), AppSettings { .data_dir = std::nullopt, .max_pages = 2 }).ok());
    fx.behave({ { "pages", 5 }, { "fail", { { "ocr.page:1", { { "code", "X" }, { "message", "坏页" } } } } } });
    auto job = fx.add_job(job_id(1), std::vector<S>(5, S::Queued));
    LogCapture logs;

    auto record = fx.run(job.id);

    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize", "layout.auto:1", "ocr.page:1", "layout.auto:2",
                                   "ocr.page:2" }));
    EXPECT_EQ(fx.calls()[1].params["ahead"].size(), 1u) << "pages past the limit are not named ahead either";
    EXPECT_EQ(record.state, S::Done);
    EXPECT_EQ(page_states(record), (std::vector<S> { S::Failed, S::Done, S::Queued, S::Queued, S::Queued }));
    EXPECT_FALSE(record.pages[2].error);
    // Five pages less the limit of two leaves three, counted in limited_pages and not in the
    // failed pages.
    EXPECT_EQ(record.limited_pages, 3u);
    // Two separate clauses joined by "；": the failed page first, then the number of pages past the
    // limit and the first of them, page 3.
    EXPECT_EQ(record.error, "1 页未识别成功（第 1 页），可单独重试这些页；"
                            "3 页超出页数上限（第 3 页起），未识别；提高页数上限后重试即可识别");
    auto stored = file_text(fx.job_dir(job.id) / "job.json");
    // The raw text is searched to fix the key's name and the layout of the file, which the parser
    // below would not notice.
    EXPECT_NE(stored.find("\"limitedPages\": 3"), std::string::npos);
    EXPECT_EQ(parse_job_record(stored)->limited_pages, 3u);
    auto event = logs.with_message("超出页数上限的页面未识别");
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].field_value("pages"), "3");
    EXPECT_EQ(event[0].field_value("limit"), "2");
    EXPECT_EQ(logs.with_message("任务完成但有页面失败").at(0).field_value("failed_pages"), "1");

    // The limit raised, a retry renders every page and reads those it left out.
    ASSERT_TRUE(save_settings(fx.settings_dir(), AppSettings { .data_dir = std::nullopt, .max_pages = std::nullopt }).ok());
    // Page 1 no longer fails, since the new behaviour has no "fail" entry.
    fx.behave({ { "pages", 5 } });
    // Forgets the calls of the first run, so that the list and the index 0 below refer to the
    // retry alone.
    fx.clear_calls();
    ASSERT_TRUE(retry_job(fx.store(), "local", job.id).ok());
    record = fx.run(job.id);

    // Page 5 had no image, so the document is rendered again. Page 2 was done and is skipped,
    // while the failed page 1 and the pages once past the limit are read.
    EXPECT_EQ(fx.call_names(), (std::vector<std::string> { "rasterize", "layout.auto:1", "ocr.page:1", "layout.auto:3",
                                   "ocr.page:3", "layout.auto:4", "ocr.page:4", "layout.auto:5", "ocr.page:5" }));
    EXPECT_EQ(fx.calls()[0].params["maxPages"], nullptr);
    EXPECT_EQ(record.done_pages, 5u);
    EXPECT_FALSE(record.error);
    EXPECT_EQ(record.limited_pages, 0u);
    // A count of zero is not written at all, so the key disappears from the file once no page is
    // left out.
    EXPECT_EQ(file_text(fx.job_dir(job.id) / "job.json").find("limitedPages"), std::string::npos);
}

// Counts the versions of `job.json` put in place in a folder while it lives.
class RecordWriteCounter {
public:
    // Counting starts here, so construct it after the set-up has done its own writes. The
    // descriptor does not block, which lets count() stop when no event is waiting. A failed watch
    // aborts, since a count of zero would otherwise pass the test's upper bound.
    explicit RecordWriteCounter(const fs::path& folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The temporary file's move too: the kernel merges identical events in a row.
        if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0)
            std::abort();
    }
    ~RecordWriteCounter() { ::close(m_fd); }

    // Reads the events that have queued up since the last call and adds them to a running total,
    // so a second call returns the sum and not just the new writes.
    unsigned count()
    {
        // The events are read in place through a cast pointer, so the buffer must have the
        // alignment of inotify_event.
        alignas(inotify_event) char buffer[64 * 1024];
        // A read can return several events at once. The loop ends when the non-blocking read finds
        // nothing more and returns -1.
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // The kernel pads the name with zero bytes and counts them in len. Building the
                // view from the C string stops at the first zero, so the padding does not spoil
                // the comparison.
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string_view(event->name) == "job.json")
                    ++m_count;
                // Events vary in size: the fixed part is followed by len bytes of name, and the
                // next event begins after both.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    int m_fd;
    unsigned m_count { 0 };
};

// Writing the record after each page would give at least 150 writes. The run must stay far below
// that and still leave the complete result on disk at the end.
TEST_F(Runner, TheRecordIsWrittenAtMostOnceASecondDuringARunAndWhollyAtTheEnd)
{
    constexpr uint32_t pages = 150;
    auto job = fx.add_job(job_id(1), std::vector<S>(pages, S::Queued), OcrMode::Books);
    fx.render_pages(job.id, pages);
    RecordWriteCounter writes(fx.job_dir(job.id));

    auto started = std::chrono::steady_clock::now();
    auto record = fx.run(job.id);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(record.done_pages, pages);
    // The pick's "running", one write per second of the run at most, and the final state.
    unsigned written = writes.count();
    // The cast drops the fraction, and the 3 covers it together with the first and last writes: a
    // run of 2.7 seconds may make 2 + 3 = 5 writes.
    EXPECT_LE(written, static_cast<unsigned>(seconds) + 3) << written << " writes in " << seconds << " s";
    auto stored = parse_job_record(file_text(fx.job_dir(job.id) / "job.json"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->state, S::Done);
    EXPECT_EQ(stored->done_pages, pages);
    EXPECT_EQ(stored->text, record.text);
}

} // namespace
} // namespace kelpa::testing
