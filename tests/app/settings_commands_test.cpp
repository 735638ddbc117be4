/*
 * Runs the settings commands against a temporary settings folder and compares the reply, the saved
 * file and, for the engine mode, the variables kept for the engine process. A call goes by command
 * name and JSON arguments through the fixture, and an accepted change answers with the same kind
 * of object that app_info gives, so one reply shows the new value. The file is then read back with
 * load_settings or as raw text, which proves that the change was stored and not just echoed. The
 * engine variables belong to the whole test process rather than to a fixture, so a test that sets
 * one has to clear it.
 */
#include "app_test_support.h"

#include "settings/settings.h"
#include "sidecar/engine_env.h"

#include <gtest/gtest.h>

using namespace kelpa;
using namespace kelpa::testing;

namespace {

std::string settings_file(const AppFixture& f)
{
    auto text = read_file(f.settings_dir / "settings.json");
    return text.ok() ? *text : std::string("<none>");
}

TEST(AppInfo, FreshStartShowsDefaultsInFieldOrder)
{
    AppFixture f;
    auto reply = f.call("app_info");
    ASSERT_TRUE(reply.ok) << reply.text;
    auto info = AppFixture::parse(reply.text);
    EXPECT_EQ(keys_of(info), app_info_keys);
    EXPECT_EQ(info["version"], "0.1.9");
    EXPECT_EQ(info["engineDir"], KELPA_ENGINE_DIR);
    EXPECT_EQ(info["jobsDir"], (f.settings_dir / "jobs").native());
    EXPECT_EQ(info["booksDir"], (f.settings_dir / "books").native());
    EXPECT_EQ(info["dataDir"], f.settings_dir.native());
    EXPECT_EQ(info["defaultDataDir"], f.settings_dir.native());
    EXPECT_EQ(info["settingsPath"], (f.settings_dir / "settings.json").native());
    EXPECT_EQ(info["usingCustomDataDir"], false);
    // Null is how "no limit" is reported; zero is not used for it, and set_max_pages refuses a
    // zero.
    EXPECT_TRUE(info["maxPages"].is_null());
    EXPECT_EQ(info["locale"], "zh");
    EXPECT_TRUE(info["python"].is_string());
    EXPECT_EQ(info["engineMode"], "auto");
    // Nothing is written by reading.
    EXPECT_FALSE(fs::exists(f.settings_dir / "settings.json"));
}

TEST(AppInfo, ReadsTheSettingsFileAndTheModelFolderAfresh)
{
    TempDir engine_root;
    AppFixture f;
    auto engine_folder = engine_root.path() / "engine";
    fs::create_directories(engine_folder);
    // A copy, so the changed engine folder stays out of the fixture's own state. That is also why
    // app_info is called directly below: f.call would answer from the fixture's state.
    auto state = *f.state;
    state.engine_dir = engine_folder;

    auto before = AppFixture::parse(app_info(state).value());
    // The models folder is looked for beside the engine folder, here engine_root/models, and is
    // reported as null while it does not exist.
    EXPECT_TRUE(before["modelsDir"].is_null());

    fs::create_directories(engine_root.path() / "models");
    AppSettings s;
    s.max_pages = 9;
    s.locale = AppLocale::Bo;
    s.engine = EngineMode::Local;
    ASSERT_TRUE(save_settings(f.settings_dir, s).ok());

    // The state object is the same as before; just the disk has changed. A value cached in the
    // state or at the first call would fail here.
    auto after = AppFixture::parse(app_info(state).value());
    EXPECT_EQ(after["modelsDir"], (engine_root.path() / "models").native());
    EXPECT_EQ(after["maxPages"], 9);
    EXPECT_EQ(after["locale"], "bo");
    EXPECT_EQ(after["engineMode"], "local");
}

TEST(SetMaxPages, ArgumentTable)
{
    AppFixture f;
    ASSERT_TRUE(f.call("set_max_pages", { { "maxPages", 7 } }).ok);

    // The cases share one fixture and run in order, so a saved limit carries over to the next
    // case.
    struct Case {
        Json args;
        bool ok;
        std::string error_or_max; // the error, or the `maxPages` answered
    } cases[] = {
        { { { "maxPages", 0 } }, false, "页数上限必须大于 0，留空表示不限页数" },
        { { { "maxPages", 1.5 } }, false,
            "invalid value for key `maxPages` of command `set_max_pages`: expected a non-negative integer or null, "
            "found a number with a fraction" },
        { { { "maxPages", -1 } }, false,
            "invalid value for key `maxPages` of command `set_max_pages`: expected a non-negative integer or null, "
            "found an integer" },
        { { { "maxPages", "3" } }, false,
            "invalid value for key `maxPages` of command `set_max_pages`: expected a non-negative integer or null, "
            "found a string" },
        { { { "maxPages", 12 }, { "unused", true } }, true, "12" },
        { { { "maxPages", 18446744073709551615ull } }, true, "18446744073709551615" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = f.call("set_max_pages", c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        // Comparing the dumped number as text checks the largest 64-bit value digit for digit; a
        // detour through a double would turn 18446744073709551615 into another number.
        if (c.ok)
            EXPECT_EQ(AppFixture::parse(reply.text)["maxPages"].dump(), c.error_or_max);
        else
            EXPECT_EQ(reply.text, c.error_or_max);
    }
    // The refused calls left the last saved limit alone.
    EXPECT_EQ(load_settings(f.settings_dir).max_pages, 18446744073709551615ull);
}

TEST(SetMaxPages, AbsentOrNullClearsTheLimit)
{
    for (Json args : { Json::object(), Json { { "maxPages", nullptr } } }) {
        SCOPED_TRACE(args.dump());
        // A new fixture for each form, so the limit of 5 has to be cleared by that form itself and
        // not by the pass before it.
        AppFixture f;
        ASSERT_TRUE(f.call("set_max_pages", { { "maxPages", 5 } }).ok);
        auto reply = f.call("set_max_pages", args);
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_TRUE(AppFixture::parse(reply.text)["maxPages"].is_null());
        // A cleared limit leaves its key out of the file instead of writing null, while the other
        // two settings are written even at their defaults.
        EXPECT_EQ(settings_file(f), "{\n  \"locale\": \"zh\",\n  \"engine\": \"auto\"\n}");
    }
}

TEST(SetLocale, WordOrObjectFormAndRefusals)
{
    AppFixture f;
    // The object form is a single key, the word itself, with null as its value: {"bo": null} means
    // the same as "bo".
    auto reply = f.call("set_locale", { { "locale", { { "bo", nullptr } } } });
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(AppFixture::parse(reply.text)["locale"], "bo");
    EXPECT_EQ(settings_file(f), "{\n  \"locale\": \"bo\",\n  \"engine\": \"auto\"\n}");

    reply = f.call("set_locale", { { "locale", "zh" } });
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(AppFixture::parse(reply.text)["locale"], "zh");

    // In turn: wrong case, an unknown word, a value other than null, two words at once, and null
    // in place of a word.
    for (Json bad : { Json("BO"), Json("fr"), Json { { "bo", 1 } }, Json { { "bo", nullptr }, { "zh", nullptr } },
             Json(nullptr) }) {
        SCOPED_TRACE(bad.dump());
        reply = f.call("set_locale", { { "locale", bad } });
        EXPECT_FALSE(reply.ok);
        // rfind with position 0 is a "starts with" test; the end of the message differs with the
        // value that was found.
        EXPECT_EQ(reply.text.rfind("invalid value for key `locale` of command `set_locale`: expected \"zh\" or \"bo\"", 0),
            0u)
            << reply.text;
    }
    reply = f.call("set_locale");
    EXPECT_EQ(reply.text, "command `set_locale` is missing the required key `locale`");
    EXPECT_EQ(load_settings(f.settings_dir).locale, AppLocale::Zh);
}

TEST(SetEngineMode, SavesSetsTheEngineEnvironmentAndStopsTheEngine)
{
    AppFixture f;
    // A running engine: the mode change must stop it so the next one sees the new value.
    ASSERT_TRUE(f.call("engine_ping").ok);
    // A pid other than 0 means that the process is running. Without this check the later
    // comparison with 0 would also pass for an engine that never started.
    ASSERT_NE(f.state->engine->pid(), 0);

    auto reply = f.call("set_engine_mode", { { "mode", "local" } });
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(AppFixture::parse(reply.text)["engineMode"], "local");
    EXPECT_EQ(load_settings(f.settings_dir).engine, EngineMode::Local);
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), "local");
    EXPECT_EQ(f.state->engine->pid(), 0);

    reply = f.call("set_engine_mode", { { "mode", { { "auto", nullptr } } } });
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(AppFixture::parse(reply.text)["engineMode"], "auto");
    // Auto removes the variable instead of storing the word "auto", so the value from the step
    // before must be gone both here and in the list built for the process.
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), std::nullopt);
    for (auto const& entry : engine_environment())
        EXPECT_NE(entry.rfind("KELPA_OCR_ENGINE=", 0), 0u) << entry;

    reply = f.call("set_engine_mode", { { "mode", "remote" } });
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(load_settings(f.settings_dir).engine, EngineMode::Auto);
    // Removes what this test may have left in the shared engine variables, so that later tests do
    // not see it.
    clear_engine_env("KELPA_OCR_ENGINE");
}

TEST(SetEngineMode, FailedSaveLeavesTheEnvironmentAlone)
{
    AppFixture f;
    // A folder in the place of the file makes the save fail.
    fs::create_directories(f.settings_dir / "settings.json" / "x");
    auto reply = f.call("set_engine_mode", { { "mode", "local" } });
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text.rfind("无法保存设置：", 0), 0u) << reply.text;
    // The save has to come before the variable is set. The other way round, a failed call would
    // leave the engine on "local" while the stored mode stayed as it was.
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), std::nullopt);
}

} // namespace
