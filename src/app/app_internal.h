#pragma once

// Shared by the files of src/app; other folders include only app.h.

#include "app/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// Removes the files an ended run left in the HTTP API's uploads folder (each
// request removes its own when it ends). Called at start, before the API runs.
void clean_leftover_uploads(const fs::path& uploads_dir);

// One registration function per subsystem adds that subsystem's commands to the
// table; `build_command_table` (command_registry.cpp) calls each of them.
void register_app_commands(CommandTable& table);
void register_job_commands(CommandTable& table);
void register_engine_commands(CommandTable& table);
void register_book_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

} // namespace kelpa
