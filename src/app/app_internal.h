#pragma once

// Shared by the files of src/app; other folders include only app.h.

#include "app/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// An environment variable's value; none when unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// One registration function per subsystem adds that subsystem's commands to the
// table; `build_command_table` (command_registry.cpp) calls each of them.
void register_app_commands(CommandTable& table);
void register_job_commands(CommandTable& table);
void register_engine_commands(CommandTable& table);
void register_book_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

// Entry points of subsystems that are built later. Each stands where the real
// entry point will be called, with the same inputs, and does nothing.
void spawn_job_worker_placeholder(std::shared_ptr<RunnerContext> context);
void spawn_http_api_placeholder(std::shared_ptr<const ApiState> state, uint16_t port);
// The body of `submit_job` until job creation exists: answers that it is not available.
Result<std::string> submit_job_placeholder(const AppState& state, const std::string& path,
    const std::optional<std::string>& name, const std::optional<std::string>& mode);

} // namespace kelpa
