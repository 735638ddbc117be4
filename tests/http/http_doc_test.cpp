// The document routes against the stand-in engine: upload, result and clear.

#include "http_test_support.h"
#include "support/file_size_limit.h"

#include "base/log.h"
#include "books/books.h"

namespace kelpa {
namespace {

using testing::ApiFixture;
using testing::folder_names;

// The pieces from which multipart_body writes one part. The strings go onto the wire as they are,
// with nothing escaped or checked, so a case can send a header or a body that an ordinary client
// would not.
struct Part {
    std::string disposition; // the Content-Disposition value
    std::string data;
    // Left empty, the part has no Content-Type line at all, rather than one with an empty value.
    std::string content_type;
};

// Shared by multipart_body, which writes it between the parts, and upload, which announces it in
// the request's header. The data of a part must not hold a line that starts with "--" and this
// text, or the part would end there.
constexpr std::string_view boundary = "kelpa-boundary-7";

// Joins the parts in the order given, which the cases rely on: options before or after the file,
// and a later part replacing an earlier one. An empty list gives the closing line alone,
// "--kelpa-boundary-7--", which the "no parts" refusal sends.
std::string multipart_body(const std::vector<Part>& parts)
{
    std::string body;
    for (auto const& part : parts) {
        body += "--" + std::string(boundary) + "\r\nContent-Disposition: " + part.disposition + "\r\n";
        if (!part.content_type.empty())
            body += "Content-Type: " + part.content_type + "\r\n";
        // The empty line ends the part's headers. The line break after the data belongs to the
        // next boundary line and not to the data, so a part made with "x" has to be stored as the
        // single byte "x".
        body += "\r\n" + part.data + "\r\n";
    }
    return body + "--" + std::string(boundary) + "--\r\n";
}

// Takes the finished body rather than parts, so that Refusals can also send text that is not valid
// multipart under the same header.
Json upload(const ApiFixture& api, const std::string& body)
{
    return api.answer_of(api.client().Post("/api/doc/upload", body,
        ("multipart/form-data; boundary=" + std::string(boundary)).c_str()));
}

// The name is put between the quotes without escaping: "C:\\scans\\Book.PDF" in the source is sent
// with single backslashes, and a NUL inside the string is sent too. A name that itself holds a
// quote would end the parameter early.
Part file_part(std::string file_name, std::string data)
{
    return { "form-data; name=\"file\"; filename=\"" + file_name + "\"", std::move(data), "application/octet-stream" };
}

// The options travel in a part named "json". Its text need not be JSON: the cases also pass blank
// text, broken JSON and UTF-16 bytes.
Part json_part(std::string text, std::string content_type = {})
{
    return { "form-data; name=\"json\"", std::move(text), std::move(content_type) };
}

// Uploads each case, then reads the job back from the store and from its folder, so what is
// checked is what was saved and not just the answer. The cases share one fixture, so a copy left
// behind by one would show up in the check of the uploads folder.
TEST(HttpUpload, MakesAQueuedJobFromTheFilePart)
{
    struct Case {
        std::string name;
        std::vector<Part> parts;
        std::string job_name;
        SourceKind kind;
        OcrMode mode;
        std::string data;
    };
    // The kind follows the ending of the name in either letter case: .pdf and .PDF are Pdf, the
    // rest here Image, even without an ending. The mode is Books for exactly "books" or "paddle",
    // otherwise Tibetan. Options that cannot be read reset an earlier "books" to Tibetan, while
    // blank ones leave it. Strings that hold NULs are given their length, because a plain literal
    // would stop at the first one: the UTF-16 case is a two-byte mark plus 24 characters of two
    // bytes, 50 in all.
    std::vector<Case> cases = {
        { "json first, Windows path", { json_part(R"({"ocr.language":"books"})"), file_part("C:\\scans\\Book.PDF", "%PDF-1") },
            "Book.PDF", SourceKind::Pdf, OcrMode::Books, "%PDF-1" },
        { "json last", { file_part("C:\\scans\\Book.PDF", "%PDF-1"), json_part(R"({"ocr.language":"books"})") },
            "Book.PDF", SourceKind::Pdf, OcrMode::Books, "%PDF-1" },
        { "folder path, no options", { file_part("dir/page.jpg", "jpeg") }, "page.jpg", SourceKind::Image,
            OcrMode::Tibetan, "jpeg" },
        { "no file name", { { "form-data; name=\"file\"", "x", "" } }, "upload", SourceKind::Image, OcrMode::Tibetan, "x" },
        { "name ending in a separator", { file_part("scans/", "x") }, "", SourceKind::Image, OcrMode::Tibetan, "x" },
        { "paddle", { file_part("a.png", "x"), json_part(R"({"ocr.language":"paddle"})") }, "a.png", SourceKind::Image,
            OcrMode::Books, "x" },
        { "Books is not books", { file_part("a.png", "x"), json_part(R"({"ocr.language":"Books"})") }, "a.png",
            SourceKind::Image, OcrMode::Tibetan, "x" },
        { "invalid options", { json_part(R"({"ocr.language":"books"})"), json_part("{oops"), file_part("a.png", "x") },
            "a.png", SourceKind::Image, OcrMode::Tibetan, "x" },
        { "blank options keep the earlier", { json_part(R"({"ocr.language":"books"})"), json_part(" \r\n "), file_part("a.png", "x") },
            "a.png", SourceKind::Image, OcrMode::Books, "x" },
        { "later options replace", { json_part(R"({"ocr.language":"books"})"), json_part(R"({"ocr.language":"vl"})"), file_part("a.png", "x") },
            "a.png", SourceKind::Image, OcrMode::Tibetan, "x" },
        { "UTF-16 options with a byte-order mark",
            { file_part("a.png", "x"), json_part(std::string("\xFF\xFE{\0\"\0o\0c\0r\0.\0l\0a\0n\0g\0u\0a\0g\0e\0\"\0:\0\"\0b\0o\0o\0k\0s\0\"\0}\0", 50)) },
            "a.png", SourceKind::Image, OcrMode::Books, "x" },
        { "the second file wins", { file_part("one.pdf", "first"), file_part("two.png", "second") }, "two.png",
            SourceKind::Image, OcrMode::Tibetan, "second" },
        { "a document larger than any JSON body", { file_part("scan.pdf", std::string(3 * api_body_limit, '%')) }, "scan.pdf",
            SourceKind::Pdf, OcrMode::Tibetan, std::string(3 * api_body_limit, '%') },
        { "options nested too deeply are invalid options",
            { json_part(R"({"ocr.language":"books"})"),
                json_part(R"({"ocr.language":"books","x":)" + std::string(600'000, '[') + std::string(600'000, ']') + "}"),
                file_part("a.png", "x") },
            "a.png", SourceKind::Image, OcrMode::Tibetan, "x" },
        { "a NUL in the file name is dropped", { file_part(std::string("a\0b.png", 7), "x") }, "ab.png",
            SourceKind::Image, OcrMode::Tibetan, "x" },
        { "so is one encoded in filename*", { { "form-data; name=\"file\"; filename*=UTF-8''a%00b%0A.pdf", "x", "" } },
            "ab.pdf", SourceKind::Pdf, OcrMode::Tibetan, "x" },
        { "other parts are skipped", { { "form-data; name=\"note\"", "ignored", "" }, { "form-data", "no name", "" }, file_part("藏文.PDF", "%") },
            "藏文.PDF", SourceKind::Pdf, OcrMode::Tibetan, "%" },
    };
    ApiFixture api;
    // The engine reports three pages for whatever it is asked about, so a total of 3 below, for
    // images as well as PDFs, shows that the count came from the engine and not from the one-page
    // fallback.
    api.behave({ { "pages", 3 } });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = upload(api, multipart_body(c.parts));
        ASSERT_EQ(answer["code"], 100) << answer;
        auto id = answer["data"].get<std::string>();
        EXPECT_TRUE(is_job_id(id)) << id;
        EXPECT_EQ(answer.size(), 2u);
        // The job belongs to the user "local", the owner under which this file looks up all jobs
        // made through the API.
        auto job = load_job(*api.jobs, id, "local");
        ASSERT_TRUE(job.ok());
        EXPECT_EQ(job->name, c.job_name);
        EXPECT_EQ(job->kind, c.kind);
        EXPECT_EQ(job->mode, c.mode);
        EXPECT_EQ(job->state, JobState::Queued);
        EXPECT_EQ(job->total_pages, 3u);
        EXPECT_EQ(testing::file_text(api.job_dir(id) / "original"), c.data);
        // The document is stored under a fixed name, so nothing of the sender's file name reaches
        // the disk; that name lives on in the record alone.
        EXPECT_EQ(folder_names(api.job_dir(id)), (std::vector<std::string> { "job.json", "original" }));
        // The upload copy is gone once the job exists.
        EXPECT_TRUE(folder_names(api.uploads_dir()).empty());
    }
    // The engine counted the pages of the job's own copy.
    auto calls = api.calls();
    // Stops the test here if the engine was not called, since back() on an empty list is
    // undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, "rasterize.info");
    EXPECT_TRUE(calls.back().params["input"].get<std::string>().ends_with("/original"));
}

// A refusal is an answer with code 902 and must leave nothing behind. The steps at the end put
// plain files where the folders belong, so they have to come after the checks that read those
// folders.
TEST(HttpUpload, Refusals)
{
    ApiFixture api;
    struct Case {
        std::string name;
        std::string body;
        // Compared as a beginning, so the two malformed bodies need not spell out the detail that
        // may follow the message.
        std::string data_start;
    };
    // Exactly as long as the limit; the case adds one space, so its options are one byte over. The
    // limit itself would be a different case.
    std::string big(api_body_limit, 'x');
    std::vector<Case> cases = {
        { "only options", multipart_body({ json_part("{}") }), "缺少 file 字段" },
        { "no parts", multipart_body({}), "缺少 file 字段" },
        // A document may be large (its limit is tried in HttpConnections), its options may not.
        { "options over the limit of a JSON body", multipart_body({ file_part("a.pdf", "x"), json_part(big + " ") }),
            "解析上传内容失败：length limit exceeded" },
        { "an empty document", multipart_body({ file_part("dir/空.pdf", "") }), "文件为空：空.pdf" },
        { "malformed", "--" + std::string(boundary) + "\r\nbroken header\r\n\r\nx", "解析上传内容失败：" },
        { "no boundary line", "just text", "解析上传内容失败：" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = upload(api, c.body);
        EXPECT_EQ(answer["code"], 902);
        EXPECT_TRUE(answer["data"].get<std::string>().starts_with(c.data_start)) << answer;
        EXPECT_EQ(answer.size(), 2u);
        EXPECT_TRUE(folder_names(api.uploads_dir()).empty());
    }
    // Checked once for all the cases: a refused upload gets neither a job folder nor a page count
    // from the engine.
    EXPECT_TRUE(folder_names(api.jobs_root()).empty());
    EXPECT_TRUE(api.calls().empty());

    // A disk that fills while the document is written: nothing of it stays.
    {
        // The document is three times this size, so the write fails partway through, after some of
        // it has reached the disk. Error 27 is EFBIG. The block ends the limit's lifetime before
        // the steps below write files of their own.
        testing::FileSizeLimit full(1 << 20);
        auto disk_full = upload(api, multipart_body({ file_part("a.pdf", std::string(3 << 20, 'd')) }));
        EXPECT_EQ(disk_full["data"], "保存文件失败：File too large (os error 27)") << disk_full;
    }
    EXPECT_TRUE(folder_names(api.uploads_dir()).empty());

    // Folders that cannot be made.
    fs::remove_all(api.uploads_dir());
    // A plain file under the folder's name makes creating the folder fail.
    ASSERT_TRUE(write_file(api.uploads_dir(), "in the way"));
    auto no_uploads = upload(api, multipart_body({ file_part("a.png", "x") }));
    EXPECT_TRUE(no_uploads["data"].get<std::string>().starts_with("无法创建上传目录：")) << no_uploads;
    // The next upload must get past the uploads folder to fail at the jobs folder, so the file in
    // its way has to go first. The folder itself is not put back: the upload has to make it again.
    fs::remove(api.uploads_dir());

    fs::remove_all(api.jobs_root());
    ASSERT_TRUE(write_file(api.jobs_root(), "in the way"));
    auto no_job = upload(api, multipart_body({ file_part("a.png", "x") }));
    EXPECT_EQ(no_job["code"], 902);
    // Error 20 is ENOTDIR: the path of the new job's folder leads through a plain file. The
    // system's message is passed on without a prefix of the route's own.
    EXPECT_EQ(no_job["data"], "Not a directory (os error 20)");
    // By now the document had been received, so this shows that the copy is also removed when the
    // job cannot be made.
    EXPECT_TRUE(folder_names(api.uploads_dir()).empty());
}

// A failed page count does not refuse the upload: the job is made with one page and the log says
// so once.
TEST(HttpUpload, WithoutAnEngineTheJobHasOnePage)
{
    ApiFixture api;
    api.behave({ { "die", { "rasterize.info" } } });
    // Has to exist before the upload, or the warning would be logged with nobody collecting it.
    LogCapture capture;
    auto answer = upload(api, multipart_body({ file_part("a.pdf", "%PDF") }));
    ASSERT_EQ(answer["code"], 100);
    auto job = load_job(*api.jobs, answer["data"].get<std::string>(), "local");
    EXPECT_EQ(job->total_pages, 1u);
    EXPECT_EQ(capture.with_message("无法读取页数，按单页处理").size(), 1u);
}

// Compares whole answers as text, which also fixes the order of the keys, the nulls and the way
// numbers are written. The states map as Queued to "waiting", Running to "running", Done to
// "success", and both Failed and Cancelled to "failure".
TEST(HttpResult, TranslatesTheJob)
{
    ApiFixture api;
    // One text per page: three empty ones make a job of three pages with nothing recognised yet.
    // Jobs added below without texts have no pages and answer with a pages_count of 0.
    api.add_job("job_queued", JobState::Queued, { "", "", "" });
    auto done = api.add_job("job_done", JobState::Done, { "ཀ", "ཁ" });
    // Pages are counted from 0 here and from 1 in the answers, so pages[1] comes back as "page":2.
    api.edit("job_done", [](JobRecord& job) {
        job.pages[1].state = JobState::Failed;
        job.done_pages = 1;
        job.pages[1].error = "页面识别失败";
        // One whole number and one with a fraction part, because the answer must keep them apart:
        // 1 stays 1 and 2.0 stays 2.0.
        job.pages[0].lines = Json::parse(R"([{"text":"ཀ","bbox":{"x":1,"y":2.0}}])");
        job.pages[0].warnings = { "多数文字行的识别可信度很低，请对照原图逐行核对" };
        job.error = "1 页未识别成功";
        job.text = "ཀ\n\nཁ";
    });
    // Pages that the page limit left out: the job is done, and its note says so.
    api.add_job("job_limited", JobState::Done, { "ཀ", "ཁ", "" });
    // Gives a finished job whose counts do not meet: is_done is true with 2 of 3 pages processed.
    // A client therefore has to wait for is_done and not for processed_count to reach pages_count.
    api.edit("job_limited", [](JobRecord& job) {
        job.pages[2].state = JobState::Queued;
        job.done_pages = 2;
        job.limited_pages = 1;
        job.error = "1 页超出页数上限（第 3 页起），未识别；提高页数上限后重试即可识别";
    });
    api.add_job("job_failed", JobState::Failed);
    api.edit("job_failed", [](JobRecord& job) { job.error = "渲染失败"; });
    // Has no error text, so its answer has no "message" key at all, unlike that of the failed job.
    api.add_job("job_cancelled", JobState::Cancelled);
    api.add_job("job_running", JobState::Running, { "" });
    // Owned by "someone" while the API acts for "local", so it is refused as another user's job
    // and not as a missing one.
    testing::insert_saved(*api.jobs, testing::make_job("job_other", JobState::Done, "2024-05-01T08:30:00Z", "someone"));

    struct Case {
        Json request;
        std::string answer;
    };
    // Page data is sent for is_data as the boolean true; "true" and 1 leave the list empty. The
    // format must be exactly "text" to get the joined string, and "TEXT" falls back to the list of
    // pages. An id is not trimmed, so " job_done" is an unknown job, while an empty or numeric id,
    // or a request that is not an object, counts as having none.
    std::vector<Case> cases = {
        { { { "id", "job_queued" } }, R"({"code":100,"data":[],"is_done":false,"pages_count":3,"processed_count":0,"state":"waiting"})" },
        { { { "id", "job_queued" }, { "is_data", true } },
            R"({"code":100,"data":[{"error":null,"lines":null,"page":1,"state":"queued","text":"","warnings":[]},)"
            R"({"error":null,"lines":null,"page":2,"state":"queued","text":"","warnings":[]},)"
            R"({"error":null,"lines":null,"page":3,"state":"queued","text":"","warnings":[]}],)"
            R"("is_done":false,"pages_count":3,"processed_count":0,"state":"waiting"})" },
        { { { "id", "job_done" }, { "is_data", true }, { "format", "text" } },
            R"({"code":100,"data":"ཀ\n\nཁ","is_done":true,"message":"1 页未识别成功","pages_count":2,"processed_count":1,"state":"success"})" },
        { { { "id", "job_done" }, { "is_data", true }, { "format", "TEXT" } },
            R"({"code":100,"data":[{"error":null,"lines":[{"bbox":{"x":1,"y":2.0},"text":"ཀ"}],"page":1,"state":"done","text":"ཀ",)"
            R"("warnings":["多数文字行的识别可信度很低，请对照原图逐行核对"]},)"
            R"({"error":"页面识别失败","lines":null,"page":2,"state":"failed","text":"ཁ","warnings":[]}],"is_done":true,"message":"1 页未识别成功","pages_count":2,"processed_count":1,"state":"success"})" },
        { { { "id", "job_done" }, { "is_data", "true" }, { "format", "text" } },
            R"({"code":100,"data":[],"is_done":true,"message":"1 页未识别成功","pages_count":2,"processed_count":1,"state":"success"})" },
        { { { "id", "job_done" }, { "is_data", 1 } },
            R"({"code":100,"data":[],"is_done":true,"message":"1 页未识别成功","pages_count":2,"processed_count":1,"state":"success"})" },
        { { { "id", "job_limited" } },
            R"({"code":100,"data":[],"is_done":true,"message":"1 页超出页数上限（第 3 页起），未识别；提高页数上限后重试即可识别",)"
            R"("pages_count":3,"processed_count":2,"state":"success"})" },
        { { { "id", "job_failed" } }, R"({"code":100,"data":[],"is_done":true,"message":"渲染失败","pages_count":0,"processed_count":0,"state":"failure"})" },
        { { { "id", "job_cancelled" } }, R"({"code":100,"data":[],"is_done":true,"pages_count":0,"processed_count":0,"state":"failure"})" },
        { { { "id", "job_running" } }, R"({"code":100,"data":[],"is_done":false,"pages_count":1,"processed_count":0,"state":"running"})" },
        { { { "id", "job_other" } }, R"({"code":902,"data":"任务属于其他用户"})" },
        { { { "id", " job_done" } }, R"({"code":902,"data":"任务不存在"})" },
        { { { "id", "" } }, R"({"code":902,"data":"缺少 id 参数"})" },
        { { { "id", 5 } }, R"({"code":902,"data":"缺少 id 参数"})" },
        { Json::array({ 1, 2 }), R"({"code":902,"data":"缺少 id 参数"})" },
        { "job_done", R"({"code":902,"data":"缺少 id 参数"})" },
    };
    for (auto const& c : cases) {
        auto result = api.post_json("/api/doc/result", c.request.dump());
        ASSERT_TRUE(result);
        // Refusals arrive with status 200 too; the code in the body tells them apart.
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, c.answer) << c.request;
    }
    (void)done;
}

TEST(HttpClear, RemovesJobsInAnyState)
{
    ApiFixture api;
    LogCapture capture;
    api.add_job("job_done", JobState::Done, { "ཀ" });
    // A folder with a file inside it, so that clearing has to remove the job's folder with all its
    // contents.
    fs::create_directories(api.job_dir("job_done") / "export");
    ASSERT_TRUE(write_file(api.job_dir("job_done") / "export" / "a.txt", "ཀ"));
    api.add_job("job_queued", JobState::Queued, { "" });
    testing::insert_saved(*api.jobs, testing::make_job("job_other", JobState::Done, "2024-05-01T08:30:00Z", "someone"));

    // Times all five requests together. Clearing a running job takes at least 150 ms, as a later
    // test checks, so a single such pause among these would break the bound of 140 ms.
    auto started = Clock::now();
    EXPECT_EQ(api.get("/api/doc/clear/job_done"), Json::parse(R"({"code":100,"data":""})"));
    EXPECT_EQ(api.get("/api/doc/clear/job_queued"), Json::parse(R"({"code":100,"data":""})"));
    EXPECT_EQ(api.get("/api/doc/clear/job_done"), Json::parse(R"({"code":902,"data":"任务不存在"})"));
    EXPECT_EQ(api.get("/api/doc/clear/job_missing"), Json::parse(R"({"code":902,"data":"任务不存在"})"));
    EXPECT_EQ(api.get("/api/doc/clear/job_other"), Json::parse(R"({"code":902,"data":"任务属于其他用户"})"));
    // Nothing here was running: no pause, no engine, no event.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(140));
    EXPECT_TRUE(api.calls().empty());
    EXPECT_TRUE(capture.with_message("API 取消任务，中断当前识别").empty());
    // The refused request must leave the other user's folder where it was.
    EXPECT_EQ(folder_names(api.jobs_root()), (std::vector<std::string> { "job_other" }));
    EXPECT_FALSE(load_job(*api.jobs, "job_queued", "local").ok());

    // A folder removed by hand: the record still leaves the store.
    api.add_job("job_gone", JobState::Failed);
    fs::remove_all(api.job_dir("job_gone"));
    EXPECT_EQ(api.get("/api/doc/clear/job_gone")["code"], 100);
    EXPECT_FALSE(load_job(*api.jobs, "job_gone", "local").ok());
}

// Clearing a job also rewrites the books that list it, and takes out that one id while the rest of
// the list stays.
TEST(HttpClear, ClearedJobLeavesTheBooksThatListIt)
{
    ApiFixture api;
    api.add_job("job_in_book", JobState::Done, { "ཀ" });
    api.add_job("job_kept", JobState::Done, { "ཁ" });
    auto created = create_book(*api.books, "དཔེ་ཆ", "tibetan");
    ASSERT_TRUE(created.ok()) << created.error();
    auto book_id = Json::parse(*created)["id"].get<std::string>();
    // Two jobs are attached, so that the check can tell removing one entry from emptying the list.
    ASSERT_TRUE(attach_jobs(*api.books, *api.jobs, "local", book_id, { "job_in_book", "job_kept" }).ok());

    EXPECT_EQ(api.get("/api/doc/clear/job_in_book"), Json::parse(R"({"code":100,"data":""})"));

    // A book that still listed the job would refuse every export as holding a lost file.
    auto book = Json::parse(read_file(api.data_dir() / "books" / book_id / "book.json").value());
    EXPECT_EQ(book["jobIds"], Json::parse(R"(["job_kept"])"));
    EXPECT_FALSE(fs::exists(api.job_dir("job_in_book")));
}

// A thread plays the job runner: it holds the engine in a call made on behalf of the job, and
// clearing the job has to end that call, log it and remove the job.
TEST(HttpClear, RunningJobIsCancelledAndItsEngineWorkStopped)
{
    ApiFixture api;
    LogCapture capture;
    api.add_job("job_running", JobState::Running, { "" });

    // The engine is busy with this very job.
    api.behave({ { "sleep", { { "ocr.page", 30 } } } });
    // Written by the runner thread and read after join(), which is what makes the access without a
    // lock correct.
    std::optional<Result<Json, SidecarError>> in_flight;
    std::thread runner([&] {
        // Ties the engine call to this job for as long as the object lives, so it must be made
        // before the call. The engine call in the next test comes from an image request instead,
        // and there clearing the job stops nothing.
        RecognisingJob recognising(*api.jobs, "job_running");
        // The engine would sleep for 30 seconds and the call would wait for 60, so an earlier end
        // comes from the clear request and not from a timeout.
        in_flight = sidecar_call(*api.engine, "ocr.page", Json::object(), std::chrono::seconds(60));
    });
    // Clearing before the engine has received the call would find nothing to stop, so the test
    // waits until the call is recorded.
    while (api.calls().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto started = Clock::now();
    EXPECT_EQ(api.get("/api/doc/clear/job_running"), Json::parse(R"({"code":100,"data":""})"));
    // Unlike a job at rest, a running one is given a pause before its clear request is answered.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(150));
    runner.join();
    ASSERT_TRUE(in_flight);
    EXPECT_FALSE(in_flight->ok());
    // The call fails because the engine itself ended, which tells a stopped engine from one that
    // answered with an error or ran out of time.
    EXPECT_EQ(in_flight->error().kind, SidecarError::Kind::Exited);

    auto events = capture.with_message("API 取消任务，中断当前识别");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "kelpa_ocr_lib::http::doc");
    EXPECT_EQ(events[0].field_value("id"), "job_running");
    EXPECT_EQ(events[0].field_value("stopped"), "true");
    EXPECT_FALSE(load_job(*api.jobs, "job_running", "local").ok());
    EXPECT_FALSE(fs::exists(api.job_dir("job_running")));
}

// The counterpart of the test above: the job is marked as running, but the engine is working for
// someone else, so the job goes and the engine's work carries on.
TEST(HttpClear, RunningJobDoesNotStopAnotherCallersEngineWork)
{
    ApiFixture api;
    LogCapture capture;
    api.add_job("job_running", JobState::Running, { "" });
    // An image request holds the engine while the job waits between pages.
    api.behave({ { "sleep", { { "layout.auto", 1 } } } });
    std::optional<Json> image_answer;
    std::thread image([&] { image_answer = api.post("/api/ocr", { { "base64", "SGk=" } }); });
    // The image request must already hold the engine when the job is cleared, or the test would
    // show nothing about sparing it.
    while (api.calls().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_EQ(api.get("/api/doc/clear/job_running")["code"], 100);
    image.join();
    // The image is answered in full, so the engine was not stopped under it.
    EXPECT_EQ((*image_answer)["code"], 100) << *image_answer;
    auto events = capture.with_message("API 取消任务，中断当前识别");
    ASSERT_EQ(events.size(), 1u);
    // The cancellation is still logged once; this field records that no engine work was cut short
    // for it.
    EXPECT_EQ(events[0].field_value("stopped"), "false");
}

} // namespace
} // namespace kelpa
