#include "app/app_internal.h"

namespace kelpa {

void register_update_commands(CommandTable& table)
{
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
