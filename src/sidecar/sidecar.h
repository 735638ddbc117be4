#pragma once

// The bridge to the OCR engine: one Python worker process that answers one JSON
// request per line on its standard input with one JSON reply per line on its
// standard output. Also finds the engine folder, the model folder and the
// interpreter, and holds the environment given to each new engine process.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

// Ignores SIGPIPE process-wide, so that a write to an engine that has just died
// fails with EPIPE instead of ending the program. Call once at start, before
// threads are started.
void ignore_sigpipe();

// ---- Protocol -------------------------------------------------------------

struct SidecarError {
    enum class Kind { NotStarted, Exited, Timeout, Io, Engine, Protocol };

    Kind kind { Kind::NotStarted };
    std::string detail;  // Exited, Io, Protocol
    std::string code;    // Engine
    std::string message; // Engine

    static SidecarError not_started() { return { Kind::NotStarted, {}, {}, {} }; }
    static SidecarError exited(std::string detail) { return { Kind::Exited, std::move(detail), {}, {} }; }
    static SidecarError timeout() { return { Kind::Timeout, {}, {}, {} }; }
    static SidecarError io(std::string detail) { return { Kind::Io, std::move(detail), {}, {} }; }
    static SidecarError engine(std::string code, std::string message)
    {
        return { Kind::Engine, {}, std::move(code), std::move(message) };
    }
    static SidecarError protocol(std::string detail) { return { Kind::Protocol, std::move(detail), {}, {} }; }

    // The sentence shown to the user.
    std::string text() const;
};

// Code given to an `ok` false reply that carries no error object.
inline constexpr std::string_view engine_error_unknown = "UNKNOWN";
// Codes the engine sets that callers act on.
inline constexpr std::string_view engine_error_cancelled = "CANCELLED";
inline constexpr std::string_view engine_error_export_font_missing = "EXPORT_FONT_MISSING";

// One request line: {"id":..,"method":..,"params":..} and a line feed, compact,
// object keys inside `params` in ascending byte order. Text that is not valid
// UTF-8 is replaced by U+FFFD.
std::string encode_request(uint64_t id, std::string_view method, const Json& params);
// The same, but text that is not valid UTF-8 is refused with a Protocol error
// instead of being changed on its way to the engine.
Result<std::string, SidecarError> encode_request_checked(uint64_t id, std::string_view method, const Json& params);

// Judges one non-blank reply line (as read, line feed included) against the id
// of the request it answers: the reply's `result` (null when absent), or the
// Protocol or Engine error.
Result<Json, SidecarError> judge_reply(std::string_view line, uint64_t expected_id);

// ---- Engine environment ---------------------------------------------------

// Values meant for the engine process only. The process environment is never
// changed once threads run; these overrides are applied to the environment of
// each engine process when it is started.
void set_engine_env(std::string name, std::string value);
// The engine process will not see `name`, even when the application inherited it.
void remove_engine_env(std::string name);
// Drops the override of `name`, so that the inherited value shows again.
void clear_engine_env(std::string name);
// The override when one is set or removed, else the process environment's value.
// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> engine_env_value(std::string_view name);
// The complete environment ("NAME=value" entries) a new engine process gets.
std::vector<std::string> engine_environment();

// ---- Process bridge -------------------------------------------------------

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

// ---- Discovery ------------------------------------------------------------

// The parent of the source folder the program was built from.
const fs::path& project_root();

// `resource_dir`/engine when it holds a worker.py file, else the project root's
// "engine" folder (untested).
fs::path engine_dir(const std::optional<fs::path>& resource_dir);

// KELPA_OCR_MODELS (through engine_env_value, trimmed, untested) or the first
// existing "models" folder beside the engine or in the project root.
std::optional<fs::path> models_dir(const fs::path& engine_dir);

// The probe an interpreter must pass: Pillow and PyMuPDF importable.
extern const std::string_view python_probe_script;

// What the interpreter search looks at; `python_search_inputs` fills it from the
// environment, tests fill it themselves.
struct PythonSearch {
    std::optional<fs::path> engine_dir;
    std::optional<std::string> python_override; // KELPA_OCR_PYTHON, untrimmed
    std::optional<std::string> home;            // HOME
    fs::path root;                              // the project root
    std::vector<std::string> fixed_candidates;  // tried last, without a file test
    std::chrono::milliseconds probe_timeout { 5000 };
};

std::vector<std::string> default_python_candidates();
PythonSearch python_search_inputs(const std::optional<fs::path>& engine_dir);
// The candidates in probing order (no override, no probe).
std::vector<std::string> python_candidates(const PythonSearch& search);
// Runs the probe with `candidate`; true when it started and exited with 0 within the time-out.
bool probe_python(const std::string& candidate, std::chrono::milliseconds timeout);
// The whole search, uncached.
std::string search_python(const PythonSearch& search);
// The interpreter of this process: the first caller runs the search, every
// later caller gets its result.
std::string find_python(const std::optional<fs::path>& engine_dir);

// ---- Engine commands ------------------------------------------------------

// Each answers the JSON text of the engine's result, or the error sentence.
Result<std::string> engine_ping(Sidecar& sidecar);
Result<std::string> engine_status(Sidecar& sidecar);
Result<std::string> engine_call(Sidecar& sidecar, std::string_view method, const Json& params);

inline constexpr std::chrono::milliseconds engine_command_timeout { 600'000 };

} // namespace kelpa
