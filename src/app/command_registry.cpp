#include "app/app_internal.h"

namespace kelpa {

// Every subsystem's commands, registered in one place. A subsystem that brings
// commands adds its registration function here.
Result<std::shared_ptr<const CommandTable>> build_command_table()
{
    auto table = std::make_shared<CommandTable>();
    register_app_commands(*table);
    register_job_commands(*table);
    register_engine_commands(*table);
    register_book_commands(*table);
    register_export_commands(*table);
    register_update_commands(*table);
    TRY_VOID(table->check());
    return std::shared_ptr<const CommandTable>(std::move(table));
}

} // namespace kelpa
