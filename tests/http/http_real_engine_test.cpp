// POST /api/ocr through the real engine (engine/worker.py with tesseract) on a
// generated image of Tibetan text.

#include "http_test_support.h"

#include "base/base64.h"

namespace kelpa {
namespace {

bool real_engine_available()
{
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
    EXPECT_NE(recognised.find("བཀྲ་ཤིས"), std::string::npos) << recognised;
    EXPECT_NE(recognised.find("བདེ་ལེགས"), std::string::npos) << recognised;

    auto items = api.post("/api/ocr", { { "base64", "data:image/png;base64," + encoded } });
    ASSERT_EQ(items["code"], 100) << items;
    ASSERT_FALSE(items["data"].empty());
    auto const& first = items["data"][0];
    EXPECT_EQ(first["end"], "\n");
    EXPECT_GT(first["box"][1][0].get<double>(), first["box"][0][0].get<double>());
    EXPECT_GT(first["box"][2][1].get<double>(), first["box"][1][1].get<double>());
    EXPECT_GT(first["score"].get<double>(), 0.0);
    EXPECT_LE(first["score"].get<double>(), 1.0);
    EXPECT_TRUE(testing::folder_names(api.uploads_dir()).empty());
}

} // namespace
} // namespace kelpa
