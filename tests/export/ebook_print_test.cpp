#include "export/export.h"
#include "export_test_support.h"
#include "support/file_size_limit.h"

#include "base/base64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

using namespace kelpa;
using kelpa::testing::ExportFixture;
using kelpa::testing::owner;
using kelpa::testing::TempDir;

namespace {

// GoogleTest builds a new object for each test, so a test starts with an empty job store, an empty
// request log and no out folder.
class EbookExport : public ::testing::Test, public ExportFixture {
protected:
    Result<ExportFile> run(std::string id, std::optional<std::string> title, std::string format, std::string path)
    {
        return export_job_ebook_file(*jobs, *fake, owner,
            JobEbookArgs { std::move(id), std::move(title), std::move(format), std::move(path) });
    }
};

} // namespace

TEST_F(EbookExport, TheJobIsCheckedBeforeTheFormat)
{
    // Pairs an unfinished job with a format word that is refused for a finished one. The error is
    // about the job, which proves the order of the two checks.
    add(make_job("job_running", JobState::Running, 1));
    auto other = make_job("job_other", JobState::Done, 1);
    other.owner = "someone-else";
    add(other);
    struct Case {
        const char* id;
        const char* format;
        const char* error;
    } cases[] = {
        { "job_running", "EPUB", "识别尚未完成，不能生成电子书" },
        { "job_missing", "epub", "任务不存在" },
        { "job_other", "epub", "任务属于其他用户" },
    };
    for (auto const& c : cases) {
        auto exported = run(c.id, std::nullopt, c.format, out("a.epub"));
        ASSERT_FALSE(exported.ok());
        EXPECT_EQ(exported.error(), c.error) << c.id;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(EbookExport, FormatWordsAreTrimmedAndReachTheEngineAsWritten)
{
    add(make_job("job_done", JobState::Done, 1));
    // A space goes before each word and an ideographic space after it. The error quotes the
    // trimmed word, and the empty word leaves nothing after the colon. Case matters: EPUB is
    // refused while epub is accepted below.
    for (std::string refused : { "EPUB", "pdf", "pdf_layered", "pdf-Reflow", "" }) {
        auto exported = run("job_done", std::nullopt, " " + refused + "\u3000", out("a"));
        ASSERT_FALSE(exported.ok());
        EXPECT_EQ(exported.error(), "电子书不支持格式：" + refused);
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fs::exists(temp.path() / "out"));

    // Both spellings of each PDF kind are accepted and neither is turned into the other; only the
    // spaces around epub are lost on the way.
    std::vector<std::string> accepted { " epub ", "pdfReflow", "pdf-reflow", "pdfLayered", "pdf-layered" };
    for (auto const& word : accepted)
        ASSERT_TRUE(run("job_done", std::nullopt, word, out("new/book")).ok()) << word;
    auto sent = requests();
    ASSERT_EQ(sent.size(), accepted.size());
    std::vector<std::string> reached;
    for (auto const& request : sent) {
        EXPECT_EQ(request["method"], "export.book");
        reached.push_back(request["params"]["format"]);
    }
    EXPECT_EQ(reached, (std::vector<std::string> { "epub", "pdfReflow", "pdf-reflow", "pdfLayered", "pdf-layered" }));
}

TEST_F(EbookExport, SendsOneFileItemAndTheChosenTitle)
{
    auto job = make_job("job_book", JobState::Done, 2);
    add(job);
    // Only the first of the two pages gets an image. The second is sent with an empty string as
    // its image and does not fail the export.
    add_page_image("job_book", 1);
    // A title that is absent, empty or only white space falls back to the job name. The last case
    // keeps its text and loses the spaces around it.
    struct Case {
        std::optional<std::string> title;
        std::string sent;
    } cases[] = {
        { std::nullopt, job.name },
        { "", job.name },
        { " \u3000\n", job.name },
        { "  དཔེ་ཆ།  ", "དཔེ་ཆ།" },
    };
    for (auto const& c : cases) {
        auto exported = run("job_book", c.title, "epub", out("b.epub"));
        ASSERT_TRUE(exported.ok()) << exported.error();
        // The stand-in engine wrote nothing.
        EXPECT_EQ(exported.value(), (ExportFile { out("b.epub"), "b.epub", 0 }));
        auto params = requests().back()["params"];
        EXPECT_EQ(params["title"], c.sent);
    }
    auto params = requests().back()["params"];
    // The four are title, format, output and files, so a parameter added to the request changes
    // this count.
    EXPECT_EQ(params.size(), 4u);
    EXPECT_EQ(params["output"], out("b.epub"));
    ASSERT_EQ(params["files"].size(), 1u);
    auto const& item = params["files"][0];
    EXPECT_EQ(item["id"], "job_book");
    EXPECT_EQ(item["name"], job.name);
    EXPECT_EQ(item["mode"], "tibetan");
    ASSERT_EQ(item["pages"].size(), 2u);
    EXPECT_EQ(item["pages"][0]["image"], path_text(jobs_root / "job_book" / "pages" / "page-001.jpg"));
    EXPECT_EQ(item["pages"][1]["image"], "");
    EXPECT_EQ(item["pages"][0]["blocks"], item["pages"][0]["lines"]);
}

TEST_F(EbookExport, AnswerAndFailures)
{
    auto empty = make_job("job_empty", JobState::Done, 0);
    add(empty);
    // A finished job without pages goes out with an empty page list.
    auto exported = run("job_empty", "  ཀ  ", "pdf-layered", out("x/.."));
    ASSERT_TRUE(exported.ok()) << exported.error();
    // A path ending in .. gives no file name, so the name is the trimmed title, a dot and the
    // format word itself, not a pdf extension.
    EXPECT_EQ(exported->filename, "ཀ.pdf-layered");
    EXPECT_EQ(requests().back()["params"]["files"][0]["pages"], Json::array());

    set_reply("export.book", Json { { "ok", true }, { "write", "EPUB!" } });
    exported = run("job_empty", std::nullopt, "epub", out("sized.epub"));
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ(exported->bytes, 5u);

    // No font hint here: the engine's message alone.
    set_reply("export.book",
        Json { { "ok", false }, { "error", Json { { "code", "EXPORT_FONT_MISSING" }, { "message", "无字体" } } } });
    exported = run("job_empty", std::nullopt, "pdfReflow", out("r.pdf"));
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error(), "无字体");

    // The failing font reply is still set here, yet the error is about the folder: making the
    // folder comes before the engine's answer.
    ASSERT_TRUE(write_file(out("file"), "x").ok());
    exported = run("job_empty", std::nullopt, "epub", out("file/sub/a.epub"));
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error(), "无法创建导出目录：" + os_error_text(ENOTDIR));
}

// ---- Print file and font ---------------------------------------------------

TEST(PrintHtml, SizeLimitCountsUtf8Bytes)
{
    TempDir dir;
    auto path = (dir.path() / "new" / "deeper" / "page-pecha.html").native();
    // A text of exactly the limit is saved; one byte more is refused before its folder is made.
    std::string at_limit(print_html_limit, 'a');
    auto saved = save_print_html(path, at_limit);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), path);
    EXPECT_EQ(fs::file_size(path), print_html_limit);

    auto other = (dir.path() / "other" / "p.html").native();
    auto too_long = save_print_html(other, at_limit + "a");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "打印文件超出大小限制");
    EXPECT_FALSE(fs::exists(dir.path() / "other"));

    std::string tibetan;
    // This letter takes three bytes in UTF-8, so the text has 10,000,000 characters but 30,000,000
    // bytes, and the bytes are what count.
    for (int k = 0; k < 10'000'000; ++k)
        tibetan += "ཀ";
    EXPECT_FALSE(save_print_html(other, tibetan).ok());

    // Replaced whole.
    ASSERT_TRUE(save_print_html(path, "<p>ཀ</p>").ok());
    EXPECT_EQ(*read_file(path), "<p>ཀ</p>");
}

TEST(PrintHtml, RelativePathsAndFailures)
{
    TempDir dir;
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, since a failed ASSERT returns at once and would skip that step.
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    auto saved = save_print_html("sub/p.html", "x");
    fs::current_path(previous);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value(), "sub/p.html");
    EXPECT_EQ(*read_file(dir.path() / "sub" / "p.html"), "x");

    ASSERT_TRUE(write_file(dir.path() / "file", "x").ok());
    auto folder = save_print_html((dir.path() / "file" / "p.html").native(), "x");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "无法创建目录：" + os_error_text(ENOTDIR));
    auto write = save_print_html(dir.path().native(), "x");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), "无法写入打印文件：" + os_error_text(EISDIR));
}

TEST(PrintHtml, AFailedWriteKeepsTheEarlierFile)
{
    TempDir dir;
    auto path = (dir.path() / "p-pecha.html").native();
    ASSERT_TRUE(save_print_html(path, "<p>earlier</p>").ok());
    {
        // Holds until the block ends. The 5000 bytes cannot fit under 1024, so the write fails
        // with EFBIG.
        kelpa::testing::FileSizeLimit limit(1024);
        auto failed = save_print_html(path, std::string(5000, 'x'));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "无法写入打印文件：" + os_error_text(EFBIG));
    }
    EXPECT_EQ(*read_file(path), "<p>earlier</p>");
    // One entry means the failed write left no temporary file beside the earlier one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PrintHtml, APathWithANulIsRefused)
{
    TempDir dir;
    // The length 6 covers the NUL and the five characters of .html; without it the literal would
    // end at the NUL and add nothing.
    auto path = (dir.path() / "p").native() + std::string("\0.html", 6);
    auto saved = save_print_html(path, "x");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "无法写入打印文件：路径含有空字符");
    EXPECT_FALSE(fs::exists(dir.path() / "p"));
}

TEST_F(EbookExport, APathWithANulIsRefusedBeforeTheEngineIsAsked)
{
    add(make_job("job_doc", JobState::Done, 1));
    auto exported = run("job_doc", std::nullopt, "epub", out("a") + std::string("\0.epub", 6));
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error(), "无法写入文件：路径含有空字符");
    EXPECT_TRUE(requests().empty());
}

TEST(PechaFont, Base64OfTheEngineFolderFontOrItsFallback)
{
    TempDir dir;
    auto engine = dir.path() / "engine";
    fs::create_directories(engine / "fonts");
    auto missing = pecha_font_base64(engine, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "无法读取藏文字体：" + os_error_text(ENOENT));

    auto fallback = dir.path() / "system.ttf";
    ASSERT_TRUE(write_file(fallback, "abcd").ok());
    // The first fallback does not exist and is passed over. Of the four bytes, abc encodes as YWJj
    // and the d left over as ZA==.
    fs::path fallbacks[] = { dir.path() / "absent.ttf", fallback };
    EXPECT_EQ(pecha_font_base64(engine, fallbacks).value(), "YWJjZA==");

    // The engine folder's font now wins over the fallback, which still exists; three bytes need no
    // padding.
    ASSERT_TRUE(write_file(engine / "fonts" / "NotoSerifTibetan-Regular.ttf", "abc").ok());
    EXPECT_EQ(pecha_font_base64(engine, fallbacks).value(), "YWJj");

    // The real font round-trips.
    auto font = read_file(std::string(system_tibetan_font));
    ASSERT_TRUE(font.ok()) << "fonts-noto-core is installed by the bootstrap";
    fs::path system[] = { fs::path(std::string(system_tibetan_font)) };
    auto encoded = pecha_font_base64(dir.path() / "no-engine", system);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(base64_decode(encoded.value()), font.value());
}
