/*
 * Registers the commands that ping the engine, ask for its status and send it a call by method
 * name, each passing the engine's result through answer().
 */
#include "app/app_internal.h"

#include "sidecar/engine_commands.h"

namespace kelpa {

void register_engine_commands(CommandTable& table)
{
    table.add("engine_ping", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        return answer(engine_ping(*state->engine));
    });
    table.add("engine_status", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        return answer(engine_status(*state->engine));
    });
    table.add("engine_call", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto method = TRY(call.args.required_string("method"));
        // Left-out params are passed as null, so methods without parameters need no placeholder.
        return answer(engine_call(*state->engine, method, call.args.any_value("params")));
    });
}

} // namespace kelpa
