#include "app/app_internal.h"

#include "update/update.h"

namespace kelpa {

void register_update_commands(CommandTable& table)
{
    table.add("check_update", [](CommandCall&) -> CommandResult { return answer(check_update()); });
    // Emits "update-progress" through the application handle and ends the
    // application two seconds after a verified package was handed over.
    table.add("install_update", [](CommandCall& call) -> CommandResult { return answer(install_update(call.app)); });
    // Answered on the caller's thread: a cancel must not queue behind the
    // download it cancels.
    table.add(
        "cancel_update",
        [](CommandCall&) -> CommandResult {
            update_cancel_requested.store(true);
            return std::optional<std::string>("null");
        },
        CommandRun::Inline);
}

} // namespace kelpa
