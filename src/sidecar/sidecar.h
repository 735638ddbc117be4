#pragma once

// The bridge to the OCR engine: one Python worker process that answers one JSON
// request per line on its standard input with one JSON reply per line on its
// standard output (protocol.h). Where the engine and its interpreter are found
// is discovery.h; the environment each engine process gets is engine_env.h;
// the engine commands of the window are engine_commands.h.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "sidecar/protocol.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelpa {

// Ignores SIGPIPE process-wide, so that a write to an engine that has just died
// fails with EPIPE instead of ending the program. Call once at start, before
// threads are started.
void ignore_sigpipe();

class Sidecar;

// A bridge for `engine_dir`/worker.py run by `interpreter` (a path or a program
// name found through PATH). Starts no process; the first call does.
std::shared_ptr<Sidecar> new_sidecar(const fs::path& engine_dir, std::string interpreter);

// Sends one request and waits for its reply, at most `timeout` from the first
// read. Calls are served one at a time, in the order they arrive; the engine
// process is started when none is held and thrown away after any failure that
// leaves its pipes in doubt.
Result<Json, SidecarError> sidecar_call(Sidecar& sidecar, std::string_view method, Json params,
    std::chrono::milliseconds timeout);

// Waits for the call in flight, then stops the engine process (if any) and
// waits for it to exit.
void stop_engine(Sidecar& sidecar);

// Stops the engine process at once, without waiting for the call in flight
// (which then fails with Exited). Answers true when it stopped a process.
bool kill_engine_now(Sidecar& sidecar);

class Sidecar {
public:
    ~Sidecar();
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    const fs::path& script() const { return m_script; }
    const std::string& interpreter() const { return m_interpreter; }
    // The operating system's id of the held engine process; 0 when none is held.
    int pid() const;
    // The id the next call will take.
    uint64_t next_id() const;

private:
    struct State;
    Sidecar(fs::path script, std::string interpreter);

    friend std::shared_ptr<Sidecar> new_sidecar(const fs::path&, std::string);
    friend Result<Json, SidecarError> sidecar_call(Sidecar&, std::string_view, Json, std::chrono::milliseconds);
    friend void stop_engine(Sidecar&);
    friend bool kill_engine_now(Sidecar&);

    fs::path m_script;
    std::string m_interpreter;
    std::unique_ptr<State> m_state;
};

} // namespace kelpa
