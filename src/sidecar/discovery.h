#pragma once

// Where the engine lives: the engine folder, the model folder and the Python
// interpreter that runs the worker.

#include "base/files.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

// Where the resources installed with a program lie, relative to the program:
// "<prefix>/share/kelpa-ocr" beside "<prefix>/bin". A build tree has its own
// "share/kelpa-ocr" whose engine is the source tree's.
inline constexpr std::string_view resource_folder = "share/kelpa-ocr";

// The resource folder of the program at `program`: "share/kelpa-ocr" in the
// program's folder or in one of the two above it, the first whose engine folder
// holds a worker.py file. None when there is none.
std::optional<fs::path> find_resource_dir(const fs::path& program);
// The same for the running program.
std::optional<fs::path> program_resource_dir();

// `resource_dir`/engine when it holds a worker.py file, else the engine of the
// running program's resource folder, else where an installed program keeps it
// (untested).
fs::path engine_dir(const std::optional<fs::path>& resource_dir);

// KELPA_OCR_MODELS (through engine_env_value, trimmed, untested) or the first
// existing "models" or "runtime/models" folder beside the engine.
std::optional<fs::path> models_dir(const fs::path& engine_dir);

// The probe an interpreter must pass: Pillow and PyMuPDF importable.
extern const std::string_view python_probe_script;

// What the interpreter search looks at; `python_search_inputs` fills it from the
// environment, tests fill it themselves.
struct PythonSearch {
    std::optional<fs::path> engine_dir;
    std::optional<std::string> python_override; // KELPA_OCR_PYTHON, untrimmed
    std::optional<std::string> home;            // HOME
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

} // namespace kelpa
