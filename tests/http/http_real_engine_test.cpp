// POST /api/ocr through the real engine (engine/worker.py with tesseract) on a
// generated image of Tibetan text.

#include "http_test_support.h"

#include "base/base64.h"

namespace kelpa {
namespace {

// Runs the recognition service with real Python and Tesseract: one test posts a generated picture
// of Tibetan text for recognition, the other exports a finished job as PDF, JSONL and ZIP. Both
// first ask the same availability check, but a missing tool fails the first test and only skips
// the second. Each then starts a server on the engine folder, makes its image with a Python script
// and judges what comes back over HTTP.
bool real_engine_available()
{
    // The file checks come first, so the shell commands run only when both programs exist. In the
    // last command grep's exit status decides, and -x wants a whole line equal to bod, so a longer
    // language name containing it does not count.
    return fs::exists("/usr/bin/python3") && fs::exists("/usr/bin/tesseract")
        && fs::exists("/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf")
        && std::system("/usr/bin/python3 -c 'import fitz, PIL' 2>/dev/null") == 0
        && std::system("tesseract --list-langs 2>/dev/null | grep -qx bod") == 0;
}

TEST(HttpRealEngine, RecognisesATibetanLine)
{
    if (!real_engine_available())
        FAIL() << "python3 with PyMuPDF and Pillow, tesseract with bod and Noto Serif Tibetan are needed"
               << " (scripts/bootstrap.sh installs them)";
    testing::ApiFixture api("/usr/bin/python3", fs::path(KELPA_ENGINE_DIR));
    auto png = api.temp.path() / "line.png";
    std::string make = (testing::http_test_dir() / "make_tibetan_line.py").native();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + make + " " + png.native() + " 'བཀྲ་ཤིས་བདེ་ལེགས།'").c_str()), 0);
    auto encoded = base64_encode(testing::file_text(png));

    auto text = api.post("/api/ocr", { { "base64", encoded }, { "options", { { "data.format", "text" } } } });
    ASSERT_EQ(text["code"], 100) << text;
    auto recognised = text["data"].get<std::string>();
    // The two halves are looked for apart, so a different mark between them or at the end of the
    // line does not fail the test.
    EXPECT_NE(recognised.find("བཀྲ་ཤིས"), std::string::npos) << recognised;
    EXPECT_NE(recognised.find("བདེ་ལེགས"), std::string::npos) << recognised;

    // The same picture with a data URL prefix and without options: the answer is now a list of
    // items, not one string.
    auto items = api.post("/api/ocr", { { "base64", "data:image/png;base64," + encoded } });
    ASSERT_EQ(items["code"], 100) << items;
    ASSERT_FALSE(items["data"].empty());
    auto const& first = items["data"][0];
    EXPECT_EQ(first["end"], "\n");
    // Corner 1 lies right of corner 0 and corner 2 below corner 1, so the box runs clockwise from
    // the top left.
    EXPECT_GT(first["box"][1][0].get<double>(), first["box"][0][0].get<double>());
    EXPECT_GT(first["box"][2][1].get<double>(), first["box"][1][1].get<double>());
    EXPECT_GT(first["score"].get<double>(), 0.0);
    EXPECT_LE(first["score"].get<double>(), 1.0);
    EXPECT_TRUE(testing::folder_names(api.uploads_dir()).empty());
}

// The engine writes each PDF under a temporary name beside its own; with a
// client file name of the longest a file name may be, both still fit.
TEST(HttpRealEngine, TheLongestClientFileNameFitsThePdfExports)
{
    if (!real_engine_available())
        GTEST_SKIP() << "python3 with PyMuPDF and Pillow, tesseract with bod and Noto Serif Tibetan are needed";
    testing::ApiFixture api("/usr/bin/python3", fs::path(KELPA_ENGINE_DIR));
    const std::string name = testing::long_tibetan_file_name();
    // Whole characters up to the limit: 72 of three bytes.
    const std::string stem = name.substr(0, 216);
    api.add_job("job_long", JobState::Done, { "བཀྲ་ཤིས་བདེ་ལེགས།" }, name);
    auto pages = api.job_dir("job_long") / "pages";
    fs::create_directories(pages);
    std::string make = (testing::http_test_dir() / "make_tibetan_line.py").native();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + make + " " + (pages / "page-001.jpg").native() + " 'བཀྲ་ཤིས་བདེ་ལེགས།'").c_str()), 0);

    const std::string origin = "http://127.0.0.1:" + std::to_string(api.api->port());
    struct Case {
        std::vector<std::string> types;
        std::string download;
    };
    // The longest suffix here, .one-layer.pdf, has 14 bytes: 216 + 14 = 230, which leaves 25 of
    // the 255 bytes of a Linux file name for a temporary one.
    const Case cases[] = {
        { { "pdfLayered" }, stem + ".pdf" },
        { { "pdfOneLayer" }, stem + ".one-layer.pdf" },
        { { "jsonl", "pdfLayered" }, stem + ".zip" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.types.back() + " of " + std::to_string(c.types.size()));
        auto answer = api.post("/api/doc/download", { { "id", "job_long" }, { "file_types", c.types } });
        ASSERT_EQ(answer["code"], 100) << answer;
        EXPECT_EQ(answer["name"], c.download);
        auto link = answer["data"].get<std::string>();
        ASSERT_TRUE(link.starts_with(origin)) << link;
        auto file = api.client().Get(link.substr(origin.size()).c_str());
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
        // A single type arrives as the PDF itself, two arrive packed in a ZIP, which begins with
        // PK.
        EXPECT_TRUE(file->body.starts_with(c.types.size() == 1 ? "%PDF-" : "PK")) << file->body.substr(0, 8);
    }
    // Nothing left behind under a temporary name, and every name within the limit.
    EXPECT_EQ(testing::folder_names(api.job_dir("job_long") / "export"),
        (std::vector<std::string> { stem + ".jsonl", stem + ".one-layer.pdf", stem + ".pdf", stem + ".zip" }));
}

} // namespace
} // namespace kelpa
