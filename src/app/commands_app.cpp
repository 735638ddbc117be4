/*
 * Registers the commands that report on the app, change its settings and move its data directory.
 * Each handler fetches the state, reads its arguments and only then calls the function that does
 * the work, so a bad argument ends the command before anything changes.
 */
#include "app/app_internal.h"

namespace kelpa {

void register_app_commands(CommandTable& table)
{
    table.add("app_info", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        return answer(app_info(*state));
    });
    table.add("set_max_pages", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        // Leaving maxPages out, or sending null, clears a limit stored earlier.
        auto max_pages = TRY(call.args.optional_u64("maxPages"));
        return answer(set_max_pages(*state, max_pages));
    });
    table.add("set_locale", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto locale = TRY(call.args.required_enum<AppLocale>("locale", read_app_locale, "\"zh\" or \"bo\""));
        return answer(set_locale(*state, locale));
    });
    table.add("set_engine_mode", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto mode = TRY(call.args.required_enum<EngineMode>("mode", read_engine_mode, "\"auto\" or \"local\""));
        return answer(set_engine_mode(*state, mode));
    });
    table.add("set_data_dir", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto path = TRY(call.args.required_string("path"));
        // Needs the app handle as well as the state, and its result is returned directly, without
        // answer().
        return set_data_dir(*call.app, *state, path);
    });
    table.add("reset_data_dir", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        return reset_data_dir(*call.app, *state);
    });
}

} // namespace kelpa
