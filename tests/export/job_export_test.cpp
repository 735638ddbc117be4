/*
 * Tests export_job_file for its formats, and the helpers for format words, line boxes, error text
 * and file names. Text formats ask the engine for content that the program writes itself, docx is
 * built from the job's text without the engine, and a layered PDF is left to the engine, which
 * gets page images, texts and boxes. A test adds its job and page images and sets the engine's
 * reply before it runs the export, then checks the answer, the files in the temporary folder and
 * the logged requests.
 */
#include "export/export.h"
#include "export_test_support.h"
#include "support/file_size_limit.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace kelpa;
using kelpa::testing::ExportFixture;
using kelpa::testing::FileSizeLimit;
using kelpa::testing::owner;

namespace {

class JobExport : public ::testing::Test, public ExportFixture {
protected:
    Result<ExportFile> run(std::string id, std::string format, std::string path)
    {
        return export_job_file(*jobs, *fake, owner, ExportArgs { std::move(id), std::move(format), std::move(path) });
    }
    // Gives the error of an export that must fail. A success is recorded as a test failure and
    // returns a marker, so error() is not read from a successful result. EXPECT is needed because
    // ASSERT cannot be used in a function that returns a value.
    std::string error_of(std::string id, std::string format, std::string path)
    {
        auto exported = run(std::move(id), std::move(format), std::move(path));
        EXPECT_FALSE(exported.ok());
        return exported.ok() ? std::string("<exported>") : exported.error();
    }
};

} // namespace

TEST_F(JobExport, FormatWordsAreExactAndCheckedBeforeTheJob)
{
    // No such job exists, yet the error names the format, so the format is checked first. Unlike
    // in the e-book export nothing is trimmed: one space beside docx is enough for a refusal, and
    // the message quotes the word with it.
    for (std::string word : { "Docx", " docx", "docx ", "pdf", "TXT", "", "pdf-layered", "epub" })
        EXPECT_EQ(error_of("job_missing", word, out("x")), "暂不支持导出格式：" + word);
    for (std::string word : { "txt", "txtPlain", "md", "jsonl", "csv", "docx", "pdfLayered" }) {
        auto format = parse_export_format(word);
        ASSERT_TRUE(format) << word;
        EXPECT_EQ(export_format_word(*format), word);
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(JobExport, OnlyAFinishedJobWithPagesIsExported)
{
    auto other = make_job("job_other", JobState::Done, 1);
    other.owner = "someone-else";
    add(other);
    // Finished but without pages: refused here, while the e-book export sends such a job with an
    // empty page list.
    add(make_job("job_empty", JobState::Done, 0));
    struct Case {
        JobState state;
        const char* id;
    } unfinished[] = {
        { JobState::Queued, "job_q" },
        { JobState::Running, "job_r" },
        { JobState::Failed, "job_f" },
        { JobState::Cancelled, "job_c" },
    };
    // These jobs have pages, so their state alone is the reason for the refusal.
    for (auto const& c : unfinished) {
        add(make_job(c.id, c.state, 2));
        EXPECT_EQ(error_of(c.id, "docx", out("a.docx")), "任务尚未成功结束，无法导出") << c.id;
    }
    EXPECT_EQ(error_of("job_missing", "docx", out("a.docx")), "任务不存在");
    EXPECT_EQ(error_of("job_other", "docx", out("a.docx")), "任务属于其他用户");
    EXPECT_EQ(error_of("job_empty", "md", out("a.md")), "任务没有可导出的页面");
    EXPECT_FALSE(fs::exists(temp.path() / "out"));
    EXPECT_TRUE(requests().empty());
}

TEST(PageLineBoxes, KeepsLinesWithABoxAndText)
{
    // The engine's suite reads the same cases for the boxes it makes itself.
    auto cases = Json::parse(read_file(fs::path(KELPA_TEST_DATA_DIR) / "line_boxes.json").value());
    std::vector<LineBox> expected;
    for (auto const& box : cases["boxes"])
        expected.push_back({ box["x"].get<double>(), box["y"].get<double>(), box["w"].get<double>(),
            box["h"].get<double>(), box["text"].get<std::string>() });
    // Keeps an emptied data file from passing with nothing to compare.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(page_line_boxes(cases["lines"]), expected);
    std::vector<std::string> texts;
    for (auto const* line : lines_with_text(cases["lines"]))
        texts.push_back(line->at("text").get<std::string>());
    EXPECT_EQ(Json(texts), cases["textLines"]);
    // Input that is not a list gives empty results from both functions, not an exception.
    for (auto const& not_a_list : cases["notLists"])
        EXPECT_TRUE(page_line_boxes(not_a_list).empty() && lines_with_text(not_a_list).empty()) << not_a_list;
    // Whole numbers keep their fraction in the engine's parameters.
    EXPECT_EQ(dump_compact(line_box_value({ 12, -2, 0, 1.5, "ཀ" })),
        R"({"h":1.5,"text":"ཀ","w":0.0,"x":12.0,"y":-2.0})");
}

TEST(ExportErrorText, OnlyTheFontCodeGetsTheHint)
{
    EXPECT_EQ(export_error_text(SidecarError::engine("EXPORT_FONT_MISSING", "找不到字体")),
        "找不到字体（需要安装藏文字体后才能生成可搜索 PDF）");
    // The hint depends on the error code alone, matched exactly: the same message under another
    // code, or the code in lower case, goes without it.
    EXPECT_EQ(export_error_text(SidecarError::engine("WRITE_FAILED", "找不到字体")), "找不到字体");
    EXPECT_EQ(export_error_text(SidecarError::engine("export_font_missing", "m")), "m");
    EXPECT_EQ(export_error_text(SidecarError::timeout()), "OCR 引擎响应超时");
    EXPECT_EQ(export_error_text(SidecarError::exited("137")), "OCR 引擎进程已退出：137");
}

TEST_F(JobExport, TextFormatsSendThePagesAndWriteTheEnginesContent)
{
    auto job = make_job("job_text", JobState::Done, 2);
    // Null lines and padded text, to show that both reach the engine unchanged.
    job.pages[1].lines = Json();
    job.pages[1].text = "  ཁ  ";
    add(job);
    set_reply("export.text", Json { { "ok", true }, { "result", Json { { "content", "ཀ" } } } });
    auto path = out("deep/er/job.txt");
    fs::create_directories(fs::path(path).parent_path());
    // The earlier file is much longer than the new content, so leftover bytes would show if it
    // were overwritten in place.
    ASSERT_TRUE(write_file(path, std::string(5000, 'x')).ok());

    auto exported = run("job_text", "txtPlain", path);
    ASSERT_TRUE(exported.ok()) << exported.error();
    // The content is one letter, which takes three bytes in UTF-8; the size counts bytes.
    EXPECT_EQ(exported.value(), (ExportFile { path, "job.txt", 3 }));
    EXPECT_EQ(*read_file(path), "ཀ"); // replaced whole, not appended to

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "export.text");
    auto const& params = sent[0]["params"];
    EXPECT_EQ(params["format"], "txtPlain");
    EXPECT_EQ(params["name"], job.name);
    EXPECT_EQ(params["pages"], Json::parse(R"([
        {"index": 1, "lines": [{"bbox": {"h": 40, "w": 300, "x": 10, "y": 20}, "id": "l1", "tag": "text", "text": "ཀ་ཁ་ག 1"}],
         "text": "ཀ་ཁ་ག 1"},
        {"index": 2, "lines": null, "text": "  ཁ  "}])"));
    EXPECT_EQ(export_file_to_json(exported.value()), R"({"path":")" + path + R"(","filename":"job.txt","bytes":3})");
}

TEST_F(JobExport, TextReplyWithoutStringContentWritesNothing)
{
    add(make_job("job_text", JobState::Done, 1));
    // A number, a missing key, a bare string and null: only a result object whose content is a
    // string counts as an answer. The folder already exists when the reply is judged, but no file
    // is written.
    for (auto const& result : { Json { { "content", 5 } }, Json::object(), Json("ཀ"), Json() }) {
        set_reply("export.text", Json { { "ok", true }, { "result", result } });
        auto path = out("sub/none.md");
        EXPECT_EQ(error_of("job_text", "md", path), "导出引擎未返回内容") << result;
        EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(JobExport, EngineFailuresGiveTheirText)
{
    add(make_job("job_text", JobState::Done, 1));
    // Without this image the layered PDF would be refused before the engine is asked, and the
    // engine's error would not be seen.
    add_page_image("job_text", 1);
    set_reply("export.text",
        Json { { "ok", false }, { "error", Json { { "code", "EXPORT_FONT_MISSING" }, { "message", "无字体" } } } });
    set_reply("export.pdf",
        Json { { "ok", false }, { "error", Json { { "code", "EXPORT_FONT_MISSING" }, { "message", "无字体" } } } });
    // The hint follows the code even for csv, where no PDF is being made.
    EXPECT_EQ(error_of("job_text", "csv", out("a.csv")), "无字体（需要安装藏文字体后才能生成可搜索 PDF）");
    EXPECT_EQ(error_of("job_text", "pdfLayered", out("a.pdf")), "无字体（需要安装藏文字体后才能生成可搜索 PDF）");
    set_reply("export.pdf", Json { { "ok", false }, { "error", Json { { "code", "WRITE_FAILED" }, { "message", "写不了" } } } });
    EXPECT_EQ(error_of("job_text", "pdfLayered", out("a.pdf")), "写不了");
    EXPECT_FALSE(fs::exists(out("a.csv")));
}

TEST_F(JobExport, LayeredPdfNeedsEveryPageImageBeforeAnythingIsCreated)
{
    add(make_job("job_pdf", JobState::Done, 3));
    add_page_image("job_pdf", 1);
    add_page_image("job_pdf", 2);
    // The folder stands at the image's own path, so a check that the path merely exists would
    // accept it and the error for page 3 would not come.
    fs::create_directories(page_image_path(*jobs, "job_pdf", 3)); // a folder is no image
    EXPECT_EQ(error_of("job_pdf", "pdfLayered", out("new/a.pdf")), "缺少第 3 页的页面图片，无法生成双层 PDF");
    EXPECT_FALSE(fs::exists(temp.path() / "out"));
    EXPECT_TRUE(requests().empty());
}

TEST_F(JobExport, LayeredPdfSendsImagesTextsAndBoxes)
{
    auto job = make_job("job_pdf", JobState::Done, 2);
    // The index, not the position in the list, names the image file: 1 is padded to page-001,
    // while 1000 keeps its four digits.
    job.pages[1].index = 1000;
    job.pages[1].lines = Json();
    add(job);
    add_page_image("job_pdf", 1);
    add_page_image("job_pdf", 1000);

    // The engine answers success without writing: the export still succeeds, with 0 bytes.
    auto exported = run("job_pdf", "pdfLayered", out("layered.pdf"));
    ASSERT_TRUE(exported.ok()) << exported.error();
    EXPECT_EQ(exported.value(), (ExportFile { out("layered.pdf"), "layered.pdf", 0 }));

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "export.pdf");
    auto const& params = sent[0]["params"];
    EXPECT_EQ(params["images"], Json::array({ path_text(jobs_root / "job_pdf" / "pages" / "page-001.jpg"),
                                    path_text(jobs_root / "job_pdf" / "pages" / "page-1000.jpg") }));
    EXPECT_EQ(params["texts"], Json::array({ job.pages[0].text, job.pages[1].text }));
    // A page without lines keeps its place with an empty list, so boxes, images and texts stay
    // matched by position. Whole numbers arrive with a fraction, 40 as 40.0.
    EXPECT_EQ(dump_compact(params["boxes"]), R"([[{"h":40.0,"text":"ཀ་ཁ་ག 1","w":300.0,"x":10.0,"y":20.0}],[]])");
    EXPECT_EQ(params["output"], out("layered.pdf"));

    // When the engine writes the file, its size is the answer's.
    set_reply("export.pdf", Json { { "ok", true }, { "write", "%PDF-1.7 four" } });
    exported = run("job_pdf", "pdfLayered", out("layered.pdf"));
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ(exported->bytes, 13u);
}

TEST_F(JobExport, FileNameComesFromThePathOrTheJobName)
{
    add(make_job("job_name", JobState::Done, 1));
    add_page_image("job_name", 1);
    set_reply("export.text", Json { { "ok", true }, { "result", Json { { "content", "x" } } } });
    // A path whose last part is .. names no file, so the name is the job name plus the format's
    // extension. The job name already ends in .pdf and is not stripped, hence the doubled ending.
    struct Case {
        std::string path;
        std::string format;
        std::string filename;
    } cases[] = {
        { out("given.name"), "md", "given.name" },
        { out("given.name"), "pdfLayered", "given.name" },
        // The stand-in engine writes nothing, so a path naming a folder still answers.
        { out("dir/.."), "pdfLayered", "ཤེས་རབ.pdf.pdf" },
    };
    for (auto const& c : cases) {
        fs::create_directories(fs::path(c.path).parent_path());
        auto exported = run("job_name", c.format, c.path);
        ASSERT_TRUE(exported.ok()) << c.path << ": " << exported.error();
        EXPECT_EQ(exported->filename, c.filename) << c.path;
        EXPECT_EQ(exported->path, c.path);
    }
    std::pair<ExportFormat, std::string_view> extensions[] = { { ExportFormat::Txt, "txt" },
        { ExportFormat::TxtPlain, "txt" }, { ExportFormat::Md, "md" }, { ExportFormat::Jsonl, "jsonl" },
        { ExportFormat::Csv, "csv" }, { ExportFormat::Docx, "docx" }, { ExportFormat::PdfLayered, "pdf" } };
    for (auto const& [format, extension] : extensions)
        EXPECT_EQ(export_extension(format), extension);
    // The fallback name is used when the path is empty or a bare slash, or its last part is a dot
    // or two dots. A slash after a real name is dropped, so a/b/ gives b.
    EXPECT_EQ(export_file_name("/a/b/..", "n", "pdf"), "n.pdf");
    EXPECT_EQ(export_file_name("", "n", "txt"), "n.txt");
    EXPECT_EQ(export_file_name("/", "n", "txt"), "n.txt");
    EXPECT_EQ(export_file_name("a/b/", "n", "txt"), "b");
    EXPECT_EQ(export_file_name("a/b/.", "n", "txt"), "b");
    EXPECT_EQ(export_file_name(".", "n", "txt"), "n.txt");
    // A byte that is not valid UTF-8 becomes the replacement character, which leaves a name that
    // can go into JSON.
    EXPECT_EQ(export_file_name("a\xFF.md", "n", "txt"), "a\uFFFD.md");
}

TEST_F(JobExport, DocxOfTheJobText)
{
    auto job = make_job("job_doc", JobState::Done, 1);
    // The job's text is emptied while its page keeps some. The file must equal the package for an
    // empty text, so docx comes from the job's text and not from its pages.
    job.text = "";
    add(job);
    auto path = out("doc/job.docx");
    auto exported = run("job_doc", "docx", path);
    ASSERT_TRUE(exported.ok()) << exported.error();
    auto expected = build_docx_package("");
    EXPECT_EQ(exported->bytes, expected->size());
    EXPECT_EQ(*read_file(path), expected.value());
    EXPECT_TRUE(requests().empty());

    // The output cannot be written where a folder stands.
    fs::create_directories(out("folder.docx"));
    EXPECT_EQ(error_of("job_doc", "docx", out("folder.docx")), "无法写入文件：" + os_error_text(EISDIR));
    // Nor its folder made below a file.
    ASSERT_TRUE(write_file(out("file"), "x").ok());
    // Only the start is compared: rfind from position 0 can match just a prefix, and the system's
    // reason after it is left open.
    EXPECT_EQ(error_of("job_doc", "docx", out("file/sub/a.docx")).rfind("无法创建导出目录：", 0), 0u);
}

// The files the program writes itself go through a temporary file of a short name:
// an output name of the file system's full 255 bytes works, and a write that fails
// (here at a file size limit, as on a full disk) leaves the earlier file whole.
TEST_F(JobExport, WrittenThroughATemporaryFileThatNeverOutgrowsTheNameLimit)
{
    auto job = make_job("job_w", JobState::Done, 1);
    // Long enough for the docx to pass the 8192 bytes allowed below; with a smaller package the
    // second write would succeed.
    job.text = std::string(20000, 'x');
    add(job);
    std::string name;
    for (int k = 0; k < 83; ++k)
        name += "ཀ";
    // 83 letters of three bytes make 249, and .docx adds 5. A temporary name formed by adding even
    // two bytes to this one would be too long.
    ASSERT_EQ((name + ".docx").size(), 254u); // near the limit of 255 bytes
    set_reply("export.text", Json { { "ok", true }, { "result", { { "content", "first" } } } });
    ASSERT_TRUE(run("job_w", "md", out(name + ".md")).ok());
    ASSERT_TRUE(run("job_w", "docx", out(name + ".docx")).ok());
    auto docx = read_file(out(name + ".docx")).value();

    // Set before the limit begins, because the engine's behaviour is written out with this text of
    // 20000 bytes in it.
    set_reply("export.text", Json { { "ok", true }, { "result", { { "content", std::string(20000, 'y') } } } });
    {
        FileSizeLimit limit(8192);
        EXPECT_EQ(error_of("job_w", "md", out(name + ".md")), "无法写入文件：" + os_error_text(EFBIG));
        EXPECT_EQ(error_of("job_w", "docx", out(name + ".docx")), "无法写入文件：" + os_error_text(EFBIG));
    }
    EXPECT_EQ(*read_file(out(name + ".md")), "first");
    EXPECT_EQ(*read_file(out(name + ".docx")), docx);
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(temp.path() / "out"))
        names.push_back(entry.path().filename().native());
    // Directory order is unspecified, hence the sort. Exactly two names means the failed writes
    // left no temporary file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { name + ".docx", name + ".md" }));
}

TEST_F(JobExport, APathWithANulIsRefusedBeforeAnythingIsWritten)
{
    // The job is finished and has a page, so the path is the only thing to refuse. The text
    // formats would need the engine, and the empty request log shows that they stop before asking
    // it.
    add(make_job("job_doc", JobState::Done, 1));
    // Cut at the NUL, every format would be written to the one file "a".
    std::string path = out("a") + std::string("\0.docx", 6);
    for (std::string format : { "docx", "txt", "md", "jsonl", "csv" })
        EXPECT_EQ(error_of("job_doc", format, path), "无法写入文件：路径含有空字符") << format;
    EXPECT_FALSE(fs::exists(out("a")));
    EXPECT_TRUE(requests().empty());
}
