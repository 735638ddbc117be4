/*
 * Checks how settings pass between settings.json and AppSettings: which files are read and which
 * are refused, the exact text written, and updates that read, change and write back. The fixture
 * gives each test an empty folder of its own and deletes it afterwards, and the tests hand that
 * folder to load_settings, save_settings and update_settings. Starting files are written as raw
 * text through put, so reading is not checked against what save_settings writes.
 */
#include "base/files.h"
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace kelpa;

namespace {

class SettingsFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("kelpa-settings-" + std::to_string(::getpid()) + "-"
                  + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(std::string const& text) { ASSERT_TRUE(write_file(dir / "settings.json", text).ok()); }
    std::string file() { return read_file(dir / "settings.json").value(); }

    fs::path dir;
};

TEST_F(SettingsFile, ReadingTable)
{
    struct Case {
        const char* text;
        // Values go by position: data folder, page limit, locale, engine. {} stands for the
        // defaults, and a refused file yields them whole: with maxPages -1 the valid locale bo is
        // lost too, while maxPages 0 only reads as no limit and bo stays.
        AppSettings expected;
    } cases[] = {
        { R"({"locale":"bo","engine":"local","maxPages":5,"dataDir":"/d"})", { "/d", 5, AppLocale::Bo, EngineMode::Local } },
        { R"({"locale":"ZH","engine":"local"})", {} },
        { R"({"locale":{"bo":null}})", { std::nullopt, std::nullopt, AppLocale::Bo, EngineMode::Auto } },
        { R"({"maxPages":0,"locale":"bo"})", { std::nullopt, std::nullopt, AppLocale::Bo, EngineMode::Auto } },
        { R"({"maxPages":-1,"locale":"bo"})", {} },
        { R"({"maxPages":2.5,"locale":"bo"})", {} },
        { R"({"maxPages":null,"dataDir":null,"locale":"bo"})", { std::nullopt, std::nullopt, AppLocale::Bo, EngineMode::Auto } },
        { R"({"engine":"cloud","locale":"bo"})", {} },
        { R"({"locale":"bo","locale":"bo"})", {} },
        { "{\"locale\":\"bo\"}\n\n", { std::nullopt, std::nullopt, AppLocale::Bo, EngineMode::Auto } },
        { "{\"locale\":\"bo\"} x", {} },
        { "\xEF\xBB\xBF{\"locale\":\"bo\"}", {} },
        { R"({"locale":"bo","theme":"dark"})", { std::nullopt, std::nullopt, AppLocale::Bo, EngineMode::Auto } },
    };
    for (auto const& c : cases) {
        put(c.text);
        EXPECT_EQ(load_settings(dir), c.expected) << c.text;
    }
    fs::remove(dir / "settings.json");
    EXPECT_EQ(load_settings(dir), AppSettings {});
}

TEST_F(SettingsFile, WritesTheFileForm)
{
    ASSERT_TRUE(save_settings(dir, {}).ok());
    EXPECT_EQ(file(), "{\n  \"locale\": \"zh\",\n  \"engine\": \"auto\"\n}");
    ASSERT_TRUE(save_settings(dir, { "/data/ཀ", 30, AppLocale::Bo, EngineMode::Local }).ok());
    EXPECT_EQ(file(), "{\n  \"dataDir\": \"/data/ཀ\",\n  \"maxPages\": 30,\n  \"locale\": \"bo\",\n  \"engine\": \"local\"\n}");
}

TEST_F(SettingsFile, ZeroPageLimitIsRefusedAndTheFileKeepsItsBytes)
{
    put(R"({"maxPages":7,"locale":"zh","engine":"auto","theme":1})");
    auto before = file();
    // Reading takes 0 as no limit, but saving refuses it. A rewrite would change the text, if only
    // by dropping the unknown key theme, so equal bytes show that the file was left alone.
    auto saved = save_settings(dir, { std::nullopt, 0, AppLocale::Zh, EngineMode::Auto });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "页数上限必须大于 0，留空表示不限页数");
    EXPECT_EQ(file(), before);
}

TEST_F(SettingsFile, UpdateKeepsOneValueAndDropsUnknownKeys)
{
    put(R"({"locale":{"bo":null},"theme":"dark","maxPages":3})");
    auto updated = update_settings(dir, [](AppSettings& s) { s.max_pages.reset(); });
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(file(), "{\n  \"locale\": \"bo\",\n  \"engine\": \"auto\"\n}");
}

// The threads set different fields. Unless read, change and write run as one step, a could read
// the old engine, b could save Local, and a's save would then put the old engine back.
TEST_F(SettingsFile, ConcurrentUpdatesLoseNoChange)
{
    std::thread a([&] {
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(update_settings(dir, [](AppSettings& s) { s.locale = AppLocale::Bo; }).ok());
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(update_settings(dir, [](AppSettings& s) { s.engine = EngineMode::Local; }).ok());
    });
    a.join();
    b.join();
    auto s = load_settings(dir);
    EXPECT_EQ(s.locale, AppLocale::Bo);
    EXPECT_EQ(s.engine, EngineMode::Local);
}

TEST_F(SettingsFile, SaveFailureNamesTheSystemError)
{
    // The target is a non-empty folder: it cannot be replaced (this holds for root too).
    fs::create_directories(dir / "settings.json" / "x");
    auto saved = save_settings(dir, {});
    ASSERT_FALSE(saved.ok());
    // A backward search from position 0 can match only at the start, so the prefix is compared and
    // the system's own text stays open.
    EXPECT_EQ(saved.error().rfind("无法保存设置：", 0), 0u) << saved.error();
}

} // namespace
