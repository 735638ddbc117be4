/*
 * Brings the application up and winds its engine down. Setup finds the folders, locks the data
 * folder, opens the job store and the book library, publishes the shared state and then starts the
 * job worker and the HTTP API. The order matters: nothing in the data folder is opened before the
 * lock is held, and commands fail until the state is published. Folders and lock are remembered in
 * the application handle, so asking for them again returns the earlier result. When the main
 * window is destroyed, a task stops the engine.
 */
#include "app/app_internal.h"

#include "books/books.h"

#include "base/environment.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "http/http.h"
#include "jobs/job_lifecycle.h"
#include "jobs/jobs.h"
#include "runner/runner.h"
#include "runner/runner_context.h"
#include "settings/data_dir.h"
#include "sidecar/discovery.h"
#include "sidecar/engine_env.h"
#include "sidecar/sidecar.h"

#include <atomic>
#include <limits>

namespace kelpa {

namespace {

// The per-user application folder, or the per-user fallback under the
// temporary folder when the platform gives none; created with its parents.
Result<fs::path> ensure_app_dir(const AppHandle& app)
{
    auto folder = app.app_data_dir();
    if (!folder) {
        std::error_code ec;
        auto temp = fs::temp_directory_path(ec);
        if (ec)
            temp = "/tmp";
        return per_user_temp_app_dir(temp);
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec)
        return fail("无法创建应用数据目录：" + os_error_text(ec));
    return *folder;
}

} // namespace

void clean_leftover_uploads(const fs::path& uploads_dir)
{
    // Cleaning up is best effort: a folder that is missing or cannot be read ends the loop, and a
    // file that cannot be removed is passed over without being counted.
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(uploads_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a regular file passes the first test and
        // needs the second to be skipped. Subfolders are left alone too.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec))
            continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec))
            ++removed;
    }
    if (removed > 0)
        log_info(log_target::app, "清理上次运行遗留的上传文件", { field("removed", removed) });
}

uint16_t parse_api_port(const std::optional<std::string>& value)
{
    if (!value)
        return default_api_port;
    // The upper bound of 65535 is given to the parser so that the cast to 16 bits loses nothing.
    // Text it yields no number for falls back to the default port, as an unset variable does.
    auto port = parse_whole_number(*value, std::numeric_limits<uint16_t>::max());
    return port ? static_cast<uint16_t>(*port) : default_api_port;
}

Result<DataFolders> find_data_folders(AppHandle& app)
{
    // The first successful answer is kept in the handle, so the lock and the later setup steps
    // work on the same pair of folders even if the settings change in between.
    if (auto known = app.data_folders())
        return *known;
    auto app_dir = TRY(ensure_app_dir(app));

    // The application folder comes first because the data folder is resolved from it.
    auto data_dir = resolve_data_dir(app_dir);
    {
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec)
            return fail("无法创建账户数据目录：" + os_error_text(ec));
    }
    log_info(log_target::app, "OCR 数据目录", { field("data", path_text(data_dir)) });
    DataFolders folders { .app_dir = app_dir, .data_dir = data_dir };
    app.set_data_folders(folders);
    return folders;
}

Result<void, DataDirLockError> lock_data_folder(AppHandle& app)
{
    using Outcome = Result<void, DataDirLockError>;
    // Makes a second call harmless: setup_app asks for the lock again even when it was taken
    // before setup.
    if (app.holds_data_lock())
        return {};
    auto folders = find_data_folders(app);
    // No folder is known at this point, so the error carries an empty one and only the message
    // tells what went wrong.
    if (!folders.ok())
        return Outcome::failure(
            DataDirLockError { .folder = {}, .in_use = false, .holder = std::nullopt, .message = folders.error() });
    auto const& data_dir = folders->data_dir;

    // A restart hands on the new folder's lock through the exec; it is taken
    // over once, by the first handle of the process that asks.
    static std::atomic<bool> inherited_taken { false };
    // exchange sets the flag and returns its old value in one step, so of several threads only one
    // sees false and tries the inherited descriptor. If there is none, or it cannot be adopted,
    // the lock is acquired in the ordinary way below.
    if (!inherited_taken.exchange(true)) {
        if (auto fd = parse_inherited_lock(environment_text(inherited_lock_variable))) {
            if (auto adopted = DataDirLock::adopt(*fd, data_dir, app.program_label())) {
                app.hold_data_lock(std::move(*adopted));
                return {};
            }
        }
    }
    auto lock = DataDirLock::acquire(data_dir, app.program_label());
    if (!lock.ok())
        return Outcome::failure(std::move(lock).error());
    app.hold_data_lock(std::move(lock).value());
    return {};
}

Result<void> setup_app(const std::shared_ptr<AppHandle>& app)
{
    auto engine_folder = engine_dir(app->resource_dir());
    log_info(log_target::app, "OCR 引擎目录", { field("engine", path_text(engine_folder)) });

    // Failing here ends setup before the lock or any store is touched.
    auto [app_dir, data_dir] = TRY(find_data_folders(*app));
    // One program per data directory: a second one would hold the same jobs in
    // memory and write over the first one's changes.
    if (auto locked = lock_data_folder(*app); !locked.ok())
        return fail(std::move(locked).error().message);

    auto jobs_dir = data_dir / std::string(jobs_folder_name);

    auto python = find_python(engine_folder);
    log_info(log_target::app, "OCR Python", { field("python", python) });

    // The engine's variables go into the engine environment, never into the
    // process environment, which other threads may be reading.
    if (auto models = models_dir(engine_folder)) {
        set_engine_env("KELPA_OCR_MODELS", models->native());
        log_info(log_target::app, "OCR 本地模型目录", { field("models", path_text(*models)) });
    }

    // Settings are read from the application folder, not the data folder: they record where the
    // data folder is, so they cannot move with it.
    auto settings = load_settings(app_dir);
    // Set before the sidecar is created below. In any other mode the variable is left alone.
    if (settings.engine == EngineMode::Local)
        set_engine_env("KELPA_OCR_ENGINE", "local");

    auto engine = new_sidecar(engine_folder, python);

    auto jobs = open_job_store(jobs_dir, profile_owner);
    if (!jobs.ok())
        return fail("无法打开任务仓库：" + jobs.error().text());

    auto books = load_book_library(data_dir / "books");
    if (!books.ok())
        return fail("无法打开书库：" + books.error().text());
    // Runs before the worker starts and before commands can reach the state, so neither of them
    // works on a job whose deletion is half done.
    finish_interrupted_deletions(**jobs, **books);

    auto runner = std::make_shared<RunnerContext>(RunnerContext {
        { .owner = std::string(profile_owner), .jobs = *jobs, .engine = engine },
        app_dir,
    });

    auto state = std::make_shared<const AppState>(AppState {
        .engine_dir = engine_folder,
        .settings_dir = app_dir,
        .data_dir = data_dir,
        .engine = engine,
        .jobs = *jobs,
        .books = *books,
        .runner = runner,
    });
    // From here on CommandCall::state() succeeds. Everything the state points to has been opened
    // by now, so a command never sees a partly filled one.
    app->manage(state);

    spawn_job_worker(runner);

    auto api_state = std::make_shared<const ApiState>(build_api_state(*state));
    // Before the API serves anything, every file in its uploads folder is one
    // that an ended run left behind.
    clean_leftover_uploads(api_state->uploads_dir);
    auto port = parse_api_port(environment_text("KELPA_OCR_API_PORT"));
    spawn_http_api(api_state, port);
    return {};
}

bool on_main_window_event(const std::shared_ptr<AppHandle>& app, std::string_view label, WindowEvent event)
{
    if (event != WindowEvent::Destroyed || label != "main")
        return false;
    // Stopping the engine is left to a task so that the thread delivering the window event does
    // not wait for it.
    spawn_task([app] { stop_engine_on_exit(app); });
    return true;
}

void stop_engine_on_exit(const std::shared_ptr<AppHandle>& app)
{
    auto state = app->state();
    // The state is null when setup failed or the window closed before it was published; then there
    // is no engine to stop.
    if (state && state->engine)
        stop_engine(*state->engine);
}

} // namespace kelpa
