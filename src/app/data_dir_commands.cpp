#include "app/app_internal.h"

#include "settings/data_dir.h"
#include "sidecar/sidecar.h"

namespace kelpa {

namespace {

// Takes the lock of the folder a restart moves to, before anything is saved:
// another program using that folder refuses the change. The lock is handed on
// to the restarted program, so the folder is never free in between; the old
// folder's lock goes with this program.
Result<void> lock_next_data_dir(AppHandle& app, const fs::path& folder)
{
    if (app.data_lock_covers(folder)) {
        app.hand_on_current_data_lock();
        return {};
    }
    auto lock = DataDirLock::acquire(folder, app.program_label());
    if (!lock.ok())
        return fail(std::move(lock).error().message);
    app.hand_on_data_lock(std::move(lock).value());
    return {};
}

Result<std::optional<std::string>> restart_for_new_data_dir(AppHandle& app, const AppState& state)
{
    // The engine is ended at once, as a cancellation ends it, not after the
    // call in flight (up to ten minutes of a page): that call's job is queued
    // again at the next start.
    if (state.engine)
        kill_engine_now(*state.engine);
    if (auto restarted = app.restart(); !restarted.ok()) {
        app.drop_handed_on_lock();
        return fail(std::move(restarted).error());
    }
    // The platform's restart does not come back; a handle that does (the
    // harness, tests) has taken over ending this run.
    return std::optional<std::string>();
}

} // namespace

Result<std::optional<std::string>> set_data_dir(AppHandle& app, const AppState& state, std::string_view path)
{
    auto chosen = TRY(validate_data_dir(path));
    if (same_path(chosen, state.data_dir))
        return answer(app_info(state));
    TRY_VOID(lock_next_data_dir(app, chosen));
    auto saved = update_settings(state.settings_dir, [&](AppSettings& s) { s.data_dir = chosen.native(); });
    if (!saved.ok()) {
        app.drop_handed_on_lock();
        return fail(std::move(saved).error());
    }
    return restart_for_new_data_dir(app, state);
}

Result<std::optional<std::string>> reset_data_dir(AppHandle& app, const AppState& state)
{
    bool moves = !same_path(state.data_dir, state.settings_dir);
    if (moves)
        TRY_VOID(lock_next_data_dir(app, state.settings_dir));
    auto saved = update_settings(state.settings_dir, [](AppSettings& s) { s.data_dir.reset(); });
    if (!saved.ok()) {
        app.drop_handed_on_lock();
        return fail(std::move(saved).error());
    }
    if (!moves)
        return answer(app_info(state));
    return restart_for_new_data_dir(app, state);
}

} // namespace kelpa
