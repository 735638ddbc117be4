/*
 * Checks the start of the program and the end of its engine process. The first tests cover the
 * pure rules for the API port and the data folder, which take the environment values as arguments.
 * The set-up tests then prepare a folder on disk, run setup_app on a handle that points to it, and
 * look at the registered state, the log events and the engine variables. A failed set-up must
 * leave the handle without a state. The last tests send window events and watch the engine's pid,
 * where 0 means not running.
 */
#include "app_test_support.h"

#include "base/log.h"
#include "books/books.h"
#include "http/http.h"
#include "settings/settings.h"
#include "sidecar/engine_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace kelpa;
using namespace kelpa::testing;

namespace {

// The whole text must be ASCII digits after at most one plus sign, and the number must fit 16
// bits; otherwise the default 1224 is used. So "+8080" gives 8080 and "0080" gives 80, read as
// decimal, while "65536" is one too large and gives 1224. Zero is a valid result and not a sign of
// failure.
TEST(ApiPort, ParsingTable)
{
    struct Case {
        std::optional<std::string> value;
        uint16_t port;
    } cases[] = {
        // unset, empty, blanks, signs alone, negative, too large, letters: the default
        { std::nullopt, 1224 }, { "", 1224 }, { " 80", 1224 }, { "80 ", 1224 }, { "+", 1224 }, { "-", 1224 },
        { "-1", 1224 }, { "-0", 1224 }, { "++80", 1224 }, { "65536", 1224 }, { "99999999999999999999", 1224 },
        { "80a", 1224 }, { "0x50", 1224 }, { "８０", 1224 },
        // accepted
        { "+8080", 8080 }, { "0080", 80 }, { "0", 0 }, { "65535", 65535 }, { "1224", 1224 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(parse_api_port(c.value), c.port);
    }
}

// An XDG folder counts only when it is an absolute path; an empty or relative one is treated like
// an unset one and the home folder is used. With neither there is no folder at all, and the
// function says so with nullopt instead of guessing a path.
TEST(AppDataFolder, XdgRules)
{
    using O = std::optional<std::string>;
    struct Case {
        O xdg;
        O home;
        std::optional<fs::path> folder;
    } cases[] = {
        { "/x/data", "/home/u", fs::path("/x/data/org.kelpa.ocr") },
        { "", "/home/u", fs::path("/home/u/.local/share/org.kelpa.ocr") },
        { "relative", "/home/u", fs::path("/home/u/.local/share/org.kelpa.ocr") },
        { std::nullopt, "/home/u", fs::path("/home/u/.local/share/org.kelpa.ocr") },
        { std::nullopt, std::nullopt, std::nullopt },
        { std::nullopt, "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("<unset>") + " | " + c.home.value_or("<unset>"));
        EXPECT_EQ(xdg_app_data_dir(c.xdg, c.home), c.folder);
    }
}

// A handle whose data folder is fixed by the test, so set-up never depends on the XDG or home
// variables of the machine. The optional resources go to the base class and stand for the folder
// of an installed program.
class FolderAppHandle final : public AppHandle {
public:
    explicit FolderAppHandle(fs::path folder, std::optional<fs::path> resources = std::nullopt)
        : AppHandle({}, std::move(resources))
        , m_folder(std::move(folder))
    {
    }
    std::optional<fs::path> app_data_dir() const override { return m_folder; }
    // Reports success without restarting anything, so the test process goes on.
    Result<void> restart() override { return {}; }

private:
    fs::path m_folder;
};

TEST(SetupApp, BuildsAndRegistersTheState)
{
    TempDir temp;
    auto app_dir = temp.path() / "data" / "org.kelpa.ocr";
    AppSettings saved;
    saved.engine = EngineMode::Local;
    // Saved before the set-up because the mode is read from this folder during it; the engine
    // variable checked below comes from this file.
    ASSERT_TRUE(save_settings(app_dir, saved).ok());

    auto app = std::make_shared<FolderAppHandle>(app_dir);
    // Has to exist before setup_app runs, or the events written during the set-up would be missed.
    LogCapture logs;
    auto result = setup_app(app);
    ASSERT_TRUE(result.ok()) << result.error();

    auto state = app->state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->settings_dir, app_dir);
    EXPECT_EQ(state->data_dir, app_dir);
    // Without resources of its own the program takes its build tree's, whose engine is the source's.
    EXPECT_TRUE(fs::equivalent(state->engine_dir, KELPA_ENGINE_DIR)) << state->engine_dir;
    // An assertion rather than an expectation, since the lines below dereference these pointers.
    ASSERT_TRUE(state->jobs && state->engine && state->runner);
    EXPECT_EQ(state->jobs->root(), app_dir / "jobs");
    EXPECT_TRUE(fs::is_directory(app_dir / "jobs"));
    EXPECT_EQ(state->runner->owner, "local");
    EXPECT_EQ(state->runner->settings_dir, app_dir);
    // Pointer equality matters here: the runner, the API state and the commands must work on one
    // job store and one engine, not on equal copies.
    EXPECT_EQ(state->runner->jobs, state->jobs);
    EXPECT_EQ(state->runner->engine, state->engine);
    EXPECT_EQ(state->engine->pid(), 0); // started by the first engine call, not here
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), "local");
    // The saved mode reaches the engine's own variables but not the environment of this process,
    // which would pass it on to every child.
    EXPECT_EQ(std::getenv("KELPA_OCR_ENGINE"), nullptr);

    auto api = build_api_state(*state);
    EXPECT_EQ(api.owner, "local");
    EXPECT_EQ(api.uploads_dir, app_dir / "uploads");
    EXPECT_EQ(api.jobs, state->jobs);
    EXPECT_EQ(api.engine, state->engine);

    auto engine_events = logs.with_message("OCR 引擎目录");
    ASSERT_EQ(engine_events.size(), 1u);
    EXPECT_EQ(engine_events[0].target, "kelpa_ocr_lib");
    EXPECT_EQ(engine_events[0].field_value("engine"), state->engine_dir.native());
    auto data_events = logs.with_message("OCR 数据目录");
    ASSERT_EQ(data_events.size(), 1u);
    EXPECT_EQ(data_events[0].field_value("data"), app_dir.native());
    auto python_events = logs.with_message("OCR Python");
    ASSERT_EQ(python_events.size(), 1u);
    EXPECT_EQ(python_events[0].field_value("python"), state->engine->interpreter());

    // Registered once: a second set-up does not replace the state.
    EXPECT_FALSE(app->manage(std::make_shared<AppState>()));
    // The refused registration must also leave the first state in place, because other parts may
    // already hold it.
    EXPECT_EQ(app->state(), state);
    // The engine variables outlive the state, so the saved "local" would otherwise show up in the
    // next tests.
    clear_engine_env("KELPA_OCR_ENGINE");
}

TEST(SetupApp, WhatAnEndedRunLeftIsFinishedOrRemovedBeforeTheStateIsShared)
{
    TempDir temp;
    auto app_dir = temp.path() / "data" / "org.kelpa.ocr";
    // Uploads of requests that never ended, beside a folder that is not theirs.
    fs::create_directories(app_dir / "uploads" / "kept");
    ASSERT_TRUE(write_file(app_dir / "uploads" / "upload-0123", "%PDF").ok());
    ASSERT_TRUE(write_file(app_dir / "uploads" / "ocr-4567.img", "png").ok());
    // A deletion cut short after its job folder was set aside, its book not yet written.
    std::string job = "job_0000000000000000000000000000d001";
    // The ".deleting" ending marks a job folder that was set aside for removal. The book saved
    // below still lists the job, which is the point where the earlier run stopped.
    fs::create_directories(app_dir / "jobs" / (job + ".deleting") / "pages");
    BookStore books(app_dir / "books");
    BookRecord book;
    book.id = "book_0000000000000000000000000000d001";
    book.title = "དཔེ་ཆ";
    book.created_at = book.updated_at = "2024-05-01T08:30:00Z";
    book.version = 1;
    book.job_ids = { job };
    ASSERT_TRUE(save_book(books, book).ok());

    auto app = std::make_shared<FolderAppHandle>(app_dir);
    LogCapture logs;
    auto result = setup_app(app);
    ASSERT_TRUE(result.ok()) << result.error();

    // Three entries were there: the two leftover files go and the "kept" folder stays, so one
    // remains. The log event names the same two removals.
    EXPECT_EQ(std::distance(fs::directory_iterator(app_dir / "uploads"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory(app_dir / "uploads" / "kept"));
    auto uploads = logs.with_message("清理上次运行遗留的上传文件");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].field_value("removed"), "2");

    EXPECT_FALSE(fs::exists(app_dir / "jobs" / (job + ".deleting")));
    // Set-up completes the deletion on both sides: the folder is gone, and the book no longer
    // shows the job. With its single job removed the book counts as "empty".
    auto summary = Json::parse(get_book(*app->state()->books, *app->state()->jobs, "local", book.id).value());
    EXPECT_TRUE(summary["files"].empty()) << summary.dump();
    EXPECT_EQ(summary["status"], "empty");
}

TEST(SetupApp, InstalledEngineAndModelsReachTheEngineEnvironmentOnly)
{
    TempDir temp;
    auto resources = temp.path() / "resources";
    fs::create_directories(resources / "engine");
    fs::create_directories(resources / "models");
    // An empty script is enough, since this test compares its path and never starts the engine.
    ASSERT_TRUE(write_file(resources / "engine" / "worker.py", "").ok());
    // Not created here; a successful set-up has to make the data folder itself.
    auto app_dir = temp.path() / "app";

    auto app = std::make_shared<FolderAppHandle>(app_dir, resources);
    LogCapture logs;
    auto result = setup_app(app);
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(app->state()->engine_dir, resources / "engine");
    EXPECT_EQ(app->state()->engine->script(), resources / "engine" / "worker.py");
    auto models = logs.with_message("OCR 本地模型目录");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].field_value("models"), (resources / "models").native());
    // Saved mode auto: the engine variable is left as inherited.
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), std::nullopt);

    // The engine process gets the model folder; the process environment never changes.
    EXPECT_EQ(std::getenv("KELPA_OCR_MODELS"), nullptr);
    // The list holds entries of the form NAME=value, so the search needs the whole string, name
    // and path together.
    auto env = engine_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "KELPA_OCR_MODELS=" + (resources / "models").native()), env.end());
    EXPECT_EQ(AppFixture::parse(app_info(*app->state()).value())["modelsDir"], (resources / "models").native());
    clear_engine_env("KELPA_OCR_MODELS");
}

TEST(SetupApp, FailuresEndTheStartWithTheirMessages)
{
    TempDir temp;
    ASSERT_TRUE(write_file(temp.path() / "file", "x").ok());
    {
        // The parent of this data folder is a regular file, so the folder cannot be created and
        // set-up fails at its first step.
        auto app = std::make_shared<FolderAppHandle>(temp.path() / "file" / "org.kelpa.ocr");
        auto result = setup_app(app);
        ASSERT_FALSE(result.ok());
        // Only the start of the message is compared; what follows is the reason for the failure.
        EXPECT_EQ(result.error().rfind("无法创建应用数据目录：", 0), 0u) << result.error();
        EXPECT_FALSE(app->state());
    }
    {
        auto app_dir = temp.path() / "app";
        fs::create_directories(app_dir);
        // A file where the jobs folder belongs.
        ASSERT_TRUE(write_file(app_dir / "jobs", "x").ok());
        auto app = std::make_shared<FolderAppHandle>(app_dir);
        auto result = setup_app(app);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("无法打开任务仓库：存储错误：", 0), 0u) << result.error();
        // The data folder was usable this time and the failure came later, yet no half-built state
        // may be visible through the handle.
        EXPECT_FALSE(app->state());
    }
    {
        auto app_dir = temp.path() / "app-books";
        fs::create_directories(app_dir);
        // A file where the book library's folder belongs.
        ASSERT_TRUE(write_file(app_dir / "books", "x").ok());
        // Nothing blocks the jobs folder in this case, so the start gets as far as the book
        // library before it fails.
        auto app = std::make_shared<FolderAppHandle>(app_dir);
        auto result = setup_app(app);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("无法打开书库：存储错误：", 0), 0u) << result.error();
        EXPECT_FALSE(app->state());
    }
}

TEST(MainWindowEvent, OnlyTheMainWindowsDestructionStopsTheEngine)
{
    AppFixture f;
    ASSERT_TRUE(f.call("engine_ping").ok);
    auto pid = f.state->engine->pid();
    ASSERT_NE(pid, 0);

    struct Case {
        std::string label;
        // The label must match exactly: a capital letter or a trailing blank makes it another
        // window. The last case has the right label but another event.
        WindowEvent event;
    } ignored[] = { { "settings", WindowEvent::Destroyed }, { "Main", WindowEvent::Destroyed },
        { "main ", WindowEvent::Destroyed }, { "main", WindowEvent::Other } };
    for (auto const& c : ignored)
        EXPECT_FALSE(on_main_window_event(f.app, c.label, c.event)) << c.label;
    // The same pid, not just a pid other than 0, shows that the engine was neither stopped nor
    // restarted in between.
    EXPECT_EQ(f.state->engine->pid(), pid);

    EXPECT_TRUE(on_main_window_event(f.app, "main", WindowEvent::Destroyed));
    // The call may return before the process has ended, so the pid is polled for up to ten seconds
    // instead of being checked once.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (f.state->engine->pid() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.state->engine->pid(), 0);
}

TEST(MainWindowEvent, BeforeSetUpThereIsNothingToStop)
{
    // No set-up has run on this handle, so it has no state and no engine. The event still counts
    // as handled, and the call must cope with the absent state.
    auto app = std::make_shared<FakeAppHandle>();
    EXPECT_TRUE(on_main_window_event(app, "main", WindowEvent::Destroyed));
}

} // namespace
