#pragma once

// Child processes of the engine bridge and the interpreter probe (internal to
// src/sidecar).

#include "base/result.h"
#include "base/sync.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelpa {

enum class ChildStdio {
    // Standard input, output and error all on the null device.
    Null,
    // Standard input and output are pipes to us; standard error goes to the null device.
    Pipes,
};

// A started child. The pipe ends are ours, non-blocking and close-on-exec.
struct ChildProcess {
    pid_t pid { -1 };
    int stdin_fd { -1 };
    int stdout_fd { -1 };
};

// Starts `argv[0]` (a path, or a name looked up in PATH) with exactly `env` as its
// environment. The child inherits no descriptor but its three standard ones,
// starts with SIGPIPE at its default action and no signal blocked, and leads a
// process group of its own, so that killing it kills what it started as well.
// Fails with the errno of the failed step.
Result<ChildProcess, int> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    ChildStdio stdio);

// Waits for the child to exit until `deadline`, reaping it. Answers its wait
// status, or none at the deadline (the child is then still running and unreaped).
std::optional<int> wait_child_until(pid_t pid, Clock::time_point deadline);

// Kills the child's process group (the child and every process it started
// that is still in the group) with SIGKILL. Call it only before the child is
// reaped. Answers 0 or the errno.
int kill_child_group(pid_t pid);

// Kills the child's process group with SIGKILL and reaps the child.
void kill_and_reap(pid_t pid);

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

// The process environment as "NAME=value" entries.
std::vector<std::string> process_environment();

} // namespace kelpa
