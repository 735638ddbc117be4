#include "app/app_internal.h"

#include "settings/data_dir.h"
#include "sidecar/sidecar.h"

namespace kelpa {

namespace {

Result<std::optional<std::string>> restart_for_new_data_dir(AppHandle& app, const AppState& state)
{
    // The engine is ended at once, as a cancellation ends it, not after the
    // call in flight (up to ten minutes of a page): that call's job is queued
    // again at the next start.
    if (state.engine)
        kill_engine_now(*state.engine);
    TRY_VOID(app.restart());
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
    TRY(update_settings(state.settings_dir, [&](AppSettings& s) { s.data_dir = chosen.native(); }));
    return restart_for_new_data_dir(app, state);
}

Result<std::optional<std::string>> reset_data_dir(AppHandle& app, const AppState& state)
{
    TRY(update_settings(state.settings_dir, [](AppSettings& s) { s.data_dir.reset(); }));
    if (same_path(state.data_dir, state.settings_dir))
        return answer(app_info(state));
    return restart_for_new_data_dir(app, state);
}

} // namespace kelpa
