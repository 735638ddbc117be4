/*
 * Runs the commands `set_data_dir` and `reset_data_dir` through the real command table and checks
 * what they leave behind: the reply, settings.json, the folders on disk and the restart count.
 * Each test has its own `AppFixture`, whose fake handle counts restarts instead of performing
 * them. A command is expected either to reply or to restart without a reply; `expect_restart`
 * checks the second outcome. Settings are read back from disk, since that is what the next start
 * would see.
 */
#include "app_test_support.h"

#include "settings/settings.h"
#include "support/stand_in_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

using namespace kelpa;
using namespace kelpa::testing;

namespace {

// Silence can only be shown by waiting it out, so each passing `expect_restart` spends this whole
// time.
constexpr auto no_reply_wait = std::chrono::milliseconds(300);

// Waits for the restart the command asks for; the call itself gets no answer.
void expect_restart(AppFixture& f, std::string_view name, Json args)
{
    // Dispatched without waiting, because `call` would report the missing reply as a failure after
    // 60 seconds.
    auto pending = f.dispatch(name, std::move(args));
    EXPECT_TRUE(f.app->restarted.wait_until(Clock::now() + std::chrono::seconds(30)));
    // `restart` counts before it notifies, so the count is already up to date here. It must be
    // exactly 1, which allows one use of this helper per fixture.
    EXPECT_EQ(f.app->restarts.load(), 1);
    if (auto reply = AppFixture::wait_reply(*pending, no_reply_wait))
        ADD_FAILURE() << "answered as well as restarting: " << reply->text;
}

TEST(SetDataDir, RefusalTable)
{
    // All cases share this fixture, so the checks after the loop cover every refusal together: no
    // folder made, nothing saved, no restart.
    AppFixture f;
    ASSERT_TRUE(write_file(f.temp.path() / "file.txt", "x").ok());
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases {
        { "", "请选择一个文件夹" },
        { "   ", "请选择一个文件夹" },
        { "relative/data", "数据目录必须是绝对路径" },
        { "/", "不能使用系统根目录作为数据目录" },
        { "/etc", "不能把系统目录当作数据目录" },
        { "/usr/x", "不能把系统目录当作数据目录" },
        { (f.temp.path() / "file.txt").native(), "所选路径是文件，请选择文件夹" },
    };
    // A folder whose real name is not UTF-8 would be saved as another name, and
    // the next start would make and use that other, empty folder.
    fs::create_directories(f.temp.path() / "\xff\xfe");
    // The link gives the folder a plain ASCII name, so the argument itself is valid text and the
    // bad bytes appear only once the link is resolved.
    fs::create_directory_symlink(f.temp.path() / "\xff\xfe", f.temp.path() / "bytes");
    // Each unreadable byte is shown as one replacement character: two bytes, two characters.
    std::string shown = (f.temp.path() / "\uFFFD\uFFFD").native();
    cases.push_back({ (f.temp.path() / "bytes").native(), "数据目录路径含有无法识别的字符：" + shown });
    cases.push_back(
        { (f.temp.path() / "bytes" / "data").native(), "数据目录路径含有无法识别的字符：" + shown + "/data" });
    // Cut at the NUL it would name the folder before it.
    cases.push_back({ (f.temp.path() / "new").native() + std::string("\0x", 2),
        "数据目录路径含有无法识别的字符：" + (f.temp.path() / "new").native() + "\uFFFDx" });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = f.call("set_data_dir", { { "path", c.path } });
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.message);
    }
    // This folder would exist if the path with the NUL had been cut short and then accepted.
    EXPECT_FALSE(fs::exists(f.temp.path() / "new"));
    EXPECT_FALSE(fs::exists(f.temp.path() / "\xff\xfe" / "data"));
    EXPECT_FALSE(fs::exists(f.settings_dir / "settings.json"));
    EXPECT_EQ(f.app->restarts.load(), 0);

    // Faulty arguments get a message that names the key and the command, not one of the sentences
    // about folders.
    auto reply = f.call("set_data_dir", { { "path", 5 } });
    EXPECT_EQ(reply.text, "invalid value for key `path` of command `set_data_dir`: expected a string, found an integer");
    reply = f.call("set_data_dir");
    EXPECT_EQ(reply.text, "command `set_data_dir` is missing the required key `path`");
}

TEST(SetDataDir, SiblingOfASystemFolderWithALongerNameIsNotASystemFolder)
{
    AppFixture f;
    // The name begins with the letters of "/usr" but is a different path component, unlike
    // "/usr/x" in the table above. The process id keeps parallel runs apart.
    auto sibling = fs::path("/usr-kelpa-test-" + std::to_string(::getpid()));
    auto pending = f.dispatch("set_data_dir", { { "path", sibling.native() } });
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::optional<Reply> reply;
    // Which outcome comes depends on the rights of the user running the test, so the loop watches
    // for both. If neither comes in time, the restart count below fails the test.
    while (!reply && f.app->restarts.load() == 0 && Clock::now() < deadline)
        reply = AppFixture::wait_reply(*pending, std::chrono::milliseconds(10));
    // Creating a folder at the root needs root; either way the system-folder check passed.
    if (reply) {
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->text.rfind("无法创建数据目录：", 0), 0u) << reply->text;
    } else {
        EXPECT_EQ(f.app->restarts.load(), 1);
        EXPECT_EQ(load_settings(f.settings_dir).data_dir, sibling.native());
    }
    std::error_code ec;
    // The `error_code` overload keeps a failed cleanup from throwing.
    fs::remove_all(sibling, ec);
}

TEST(SetDataDir, NewFolderIsCreatedSavedCanonicalAndRestarts)
{
    AppFixture f;
    fs::create_directories(f.temp.path() / "real");
    fs::create_directory_symlink(f.temp.path() / "real", f.temp.path() / "alias");
    // The empty last component adds a trailing separator, so the path has both a link and a final
    // slash to be resolved: alias/library/ must become real/library.
    auto chosen = f.temp.path() / "alias" / "library" / "";

    expect_restart(f, "set_data_dir", { { "path", chosen.native() } });

    auto canonical = f.temp.path() / "real" / "library";
    EXPECT_TRUE(fs::is_directory(canonical));
    // No file of this name may remain in the user's new folder.
    EXPECT_FALSE(fs::exists(canonical / ".kelpa-ocr-write-test"));
    EXPECT_EQ(load_settings(f.settings_dir).data_dir, canonical.native());
}

TEST(SetDataDir, ActiveFolderWithATrailingSeparatorAnswersWithoutRestart)
{
    TempDir data;
    AppFixture f(data.path());
    AppSettings saved;
    saved.data_dir = data.path().native();
    ASSERT_TRUE(save_settings(f.settings_dir, saved).ok());
    // Kept as raw text, so even a change of formatting in the file would show.
    auto before = read_file(f.settings_dir / "settings.json").value();

    // Only the final slash differs from the active folder; a plain text comparison would take it
    // for a new one and restart.
    auto reply = f.call("set_data_dir", { { "path", data.path().native() + "/" } });
    ASSERT_TRUE(reply.ok) << reply.text;
    auto info = AppFixture::parse(reply.text);
    EXPECT_EQ(info["dataDir"], data.path().native());
    EXPECT_EQ(info["usingCustomDataDir"], true);
    EXPECT_EQ(f.app->restarts.load(), 0);
    EXPECT_EQ(read_file(f.settings_dir / "settings.json").value(), before);
}

TEST(SetDataDir, DefaultFolderActiveInANonCanonicalFormIsSavedCanonicalAndRestarts)
{
    AppFixture f;
    // The application folder as the platform gave it, through a link.
    fs::create_directory_symlink(f.settings_dir, f.temp.path() / "app-link");
    // Both fields get the link, so the default folder is still the active one, only spelled
    // differently.
    f.state->settings_dir = f.temp.path() / "app-link";
    f.state->data_dir = f.temp.path() / "app-link";

    // The path equals the active one letter for letter, yet a restart is due because the saved
    // form differs from it.
    expect_restart(f, "set_data_dir", { { "path", (f.temp.path() / "app-link").native() } });
    EXPECT_EQ(load_settings(f.settings_dir).data_dir, f.settings_dir.native());
}

TEST(SetDataDir, FailedSaveAnswersAndDoesNotRestart)
{
    AppFixture f;
    // A folder that is not empty stands where the file belongs, so the save fails even for root,
    // whom file permissions would not stop.
    fs::create_directories(f.settings_dir / "settings.json" / "x");
    auto reply = f.call("set_data_dir", { { "path", (f.temp.path() / "new").native() } });
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text.rfind("无法保存设置：", 0), 0u) << reply.text;
    EXPECT_EQ(f.app->restarts.load(), 0);
}

TEST(SetDataDir, TheRestartEndsTheEngineCallInFlightAtOnce)
{
    AppFixture f;
    fs::create_directories(f.temp.path() / "engine");
    fs::copy_file(stand_in_engine_script(), f.temp.path() / "engine" / "worker.py");
    auto engine = new_sidecar(f.temp.path() / "engine", "python3");
    // Replaced before any command runs, so the restart and the fixture's destructor both act on
    // this engine.
    f.state->engine = engine;
    // A page that would take two minutes is with the engine.
    std::promise<Result<Json, SidecarError>> answered;
    auto answer = answered.get_future();
    // `sidecar_call` blocks until the page is answered, so it needs a thread of its own.
    std::thread page([&] {
        answered.set_value(sidecar_call(*engine, "sleep", Json { { "seconds", 120 }, { "result", "page" } },
            std::chrono::seconds(300)));
    });
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // The pid stays 0 until the engine is started; restarting earlier would leave no running call
    // to end.
    while (engine->pid() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(engine->pid(), 0);

    expect_restart(f, "set_data_dir", { { "path", (f.temp.path() / "new").native() } });

    // The call ends with its engine, long before its page would have.
    bool ended = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    // Without this, `join` could block until the sleep is over.
    if (!ended)
        kill_engine_now(*engine);
    page.join();
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    // `Exited` shows that the engine's end finished the call, not its time limit.
    EXPECT_EQ(result.error().kind, SidecarError::Kind::Exited);
}

TEST(ResetDataDir, DefaultActiveAnswersAndClearsTheChoice)
{
    AppFixture f;
    AppSettings saved;
    // The saved choice is not the active folder: the fixture was given none and runs on the
    // default.
    saved.data_dir = "/somewhere/removed";
    saved.locale = AppLocale::Bo;
    ASSERT_TRUE(save_settings(f.settings_dir, saved).ok());

    auto reply = f.call("reset_data_dir");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(AppFixture::parse(reply.text)["usingCustomDataDir"], false);
    // The whole text is compared: the folder's key is gone, not set to null, and the chosen locale
    // survives.
    EXPECT_EQ(read_file(f.settings_dir / "settings.json").value(), "{\n  \"locale\": \"bo\",\n  \"engine\": \"auto\"\n}");
    EXPECT_EQ(f.app->restarts.load(), 0);
}

TEST(ResetDataDir, CustomActiveClearsTheChoiceAndRestarts)
{
    TempDir data;
    AppFixture f(data.path());
    AppSettings saved;
    saved.data_dir = data.path().native();
    ASSERT_TRUE(save_settings(f.settings_dir, saved).ok());

    // Here the folder in use changes, so clearing the choice needs a restart, unlike in the test
    // above.
    expect_restart(f, "reset_data_dir", Json::object());
    EXPECT_EQ(load_settings(f.settings_dir).data_dir, std::nullopt);
}

} // namespace
