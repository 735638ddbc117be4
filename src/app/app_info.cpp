/*
 * Builds a snapshot of the folders in use, the page limit, the language and the engine choice, and
 * writes it as compact JSON. The three setters share one path: update_settings changes a single
 * field of the stored settings, then app_info builds the snapshot afresh, so the answer comes from
 * settings loaded after the write. A failed update returns its error at once, with no snapshot.
 */
#include "app/app_internal.h"

#include "jobs/jobs.h"
#include "sidecar/discovery.h"
#include "sidecar/engine_env.h"
#include "sidecar/sidecar.h"

namespace kelpa {

AppInfo build_app_info(const AppState& state)
{
    auto settings = load_settings(state.settings_dir);
    // Two roots are in play: settings stay in settings_dir, which is also the default data
    // directory, while books and jobs follow data_dir. Without a job store, the jobs folder is
    // worked out from data_dir.
    return AppInfo {
        .version = std::string(app_version),
        .engine_dir = state.engine_dir,
        .jobs_dir = state.jobs ? state.jobs->root() : state.data_dir / std::string(jobs_folder_name),
        .books_dir = state.data_dir / "books",
        .data_dir = state.data_dir,
        .default_data_dir = state.settings_dir,
        .settings_path = state.settings_dir / std::string(settings_file_name),
        .using_custom_data_dir = !same_path(state.data_dir, state.settings_dir),
        .max_pages = settings.max_pages,
        .locale = settings.locale,
        .python = find_python(state.engine_dir),
        .models_dir = models_dir(state.engine_dir),
        .engine_mode = settings.engine,
    };
}

std::string app_info_to_json(const AppInfo& info)
{
    JsonWriter w(JsonStyle::Compact);
    w.begin_object();
    w.key("version").string(info.version);
    w.key("engineDir").string(path_text(info.engine_dir));
    w.key("jobsDir").string(path_text(info.jobs_dir));
    w.key("booksDir").string(path_text(info.books_dir));
    w.key("dataDir").string(path_text(info.data_dir));
    w.key("defaultDataDir").string(path_text(info.default_data_dir));
    w.key("settingsPath").string(path_text(info.settings_path));
    w.key("usingCustomDataDir").boolean(info.using_custom_data_dir);
    // An unset limit is written as null, so the key is present either way; modelsDir below does
    // the same.
    w.key("maxPages");
    if (info.max_pages)
        w.u64(*info.max_pages);
    else
        w.null();
    w.key("locale").string(to_word(info.locale));
    w.key("python").string(info.python);
    w.key("modelsDir");
    if (info.models_dir)
        w.string(path_text(*info.models_dir));
    else
        w.null();
    w.key("engineMode").string(to_word(info.engine_mode));
    w.end_object();
    return w.take();
}

Result<std::string> app_info(const AppState& state) { return app_info_to_json(build_app_info(state)); }

Result<std::string> set_max_pages(const AppState& state, std::optional<uint64_t> max_pages)
{
    TRY(update_settings(state.settings_dir, [&](AppSettings& s) { s.max_pages = max_pages; }));
    return app_info(state);
}

Result<std::string> set_locale(const AppState& state, AppLocale locale)
{
    TRY(update_settings(state.settings_dir, [&](AppSettings& s) { s.locale = locale; }));
    return app_info(state);
}

Result<std::string> set_engine_mode(const AppState& state, EngineMode mode)
{
    // Saving comes first: if it fails, the environment variable and the running engine stay as
    // they were.
    TRY(update_settings(state.settings_dir, [&](AppSettings& s) { s.engine = mode; }));
    // Any mode other than Local removes the variable, so a value set by an earlier switch to Local
    // does not linger.
    if (mode == EngineMode::Local)
        set_engine_env("KELPA_OCR_ENGINE", "local");
    else
        remove_engine_env("KELPA_OCR_ENGINE");
    // Waits for the call in flight; the next call starts an engine that sees the new value.
    if (state.engine)
        stop_engine(*state.engine);
    return app_info(state);
}

} // namespace kelpa
