/*
 * Finds the engine folder, the model folder and a Python interpreter that can run the worker.
 * Folders are looked for near a given path or near the running program, mostly by testing for a
 * known file or folder, while a path set in the environment is taken as it is. For the
 * interpreter, python_candidates builds an ordered list and search_python runs a small import
 * script with each entry until one exits with 0. find_python keeps that result for the life of the
 * process.
 */
#include "sidecar/discovery.h"

#include "base/environment.h"
#include "base/log.h"
#include "base/text.h"
#include "sidecar/child_process.h"
#include "sidecar/engine_env.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace kelpa {

namespace {

// The parent of `path`, or none for a root or an empty path.
std::optional<fs::path> parent_of(fs::path path)
{
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path(); // "a/engine/" names "a/engine"
    if (!path.has_relative_path())
        return std::nullopt;
    // A bare "engine" gives an empty path, not none; "models" joined to it is then relative to the
    // working directory.
    return path.parent_path();
}

// Adds at most one interpreter for a folder: python.exe is looked for only when bin/python3 is
// missing.
void add_python_in(std::vector<std::string>& candidates, const fs::path& folder)
{
    if (auto unix_python = folder / "bin/python3"; kelpa::is_regular_file(unix_python))
        candidates.push_back(path_text(unix_python));
    else if (auto windows_python = folder / "python.exe"; kelpa::is_regular_file(windows_python))
        candidates.push_back(path_text(windows_python));
}

void add_pyenv_versions(std::vector<std::string>& candidates, const fs::path& versions)
{
    std::error_code error;
    // With the error argument a missing folder is reported instead of thrown, and simply adds no
    // candidates.
    fs::directory_iterator entries(versions, error);
    if (error)
        return;
    std::vector<fs::path> folders;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        folders.push_back(it->path());
    }
    // Entry names compared byte by byte, highest first.
    std::sort(folders.begin(), folders.end(), [](fs::path const& a, fs::path const& b) {
        // This is text order, not version order: 3.9.18 comes before 3.12.1, because "9" is above
        // "1".
        return a.filename().native() > b.filename().native();
    });
    for (auto const& folder : folders) {
        if (auto python = folder / "bin/python3"; kelpa::is_regular_file(python))
            candidates.push_back(path_text(python));
    }
}

} // namespace

std::optional<fs::path> find_resource_dir(const fs::path& program)
{
    // The program's own folder, then the two above it: <prefix>/bin/kelpa-ocr
    // finds <prefix>/share/kelpa-ocr; build/tools/testhost/... finds build/share.
    fs::path folder = program.parent_path();
    // For /opt/app/bin/tool the folders tried are /opt/app/bin, /opt/app and /opt. The root is its
    // own parent, so the loop stops after testing it once; a relative path ends when its parent is
    // empty.
    for (int level = 0; level < 3 && !folder.empty(); ++level) {
        fs::path resources = folder / std::string(resource_folder);
        if (kelpa::is_regular_file(resources / "engine" / "worker.py"))
            return resources;
        if (!folder.has_relative_path())
            break;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

std::optional<fs::path> program_resource_dir()
{
    std::error_code error;
    // The link leads to the running executable itself, however it was started, so neither PATH nor
    // the working directory matters.
    auto program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return find_resource_dir(program);
}

fs::path engine_dir(const std::optional<fs::path>& resource_dir)
{
    // A given folder without the worker file is passed over, and the search goes on with the
    // running program's own resources.
    if (resource_dir) {
        auto bundled = *resource_dir / "engine";
        if (kelpa::is_regular_file(bundled / "worker.py"))
            return bundled;
    }
    // No further test is needed, since find_resource_dir answers only folders whose engine holds
    // the worker file.
    if (auto own = program_resource_dir())
        return *own / "engine";
    // Where an installed program keeps it; a missing engine shows when it is started.
    std::error_code error;
    auto program = fs::read_symlink("/proc/self/exe", error);
    // Two steps up lead from the program to its prefix: /usr/bin/kelpa-ocr gives
    // /usr/share/kelpa-ocr/engine.
    return (error ? fs::path("/usr/bin/kelpa-ocr") : program).parent_path().parent_path() / std::string(resource_folder)
        / "engine";
}

std::optional<fs::path> models_dir(const fs::path& engine_dir)
{
    // A value of nothing but white space counts as unset.
    if (auto configured = engine_env_value("KELPA_OCR_MODELS")) {
        auto trimmed = trim_unicode(*configured);
        if (!trimmed.empty())
            return fs::path(std::string(trimmed));
    }
    std::vector<fs::path> candidates;
    // For /usr/share/kelpa-ocr/engine this tries /usr/share/kelpa-ocr/models, then
    // /usr/share/kelpa-ocr/runtime/models.
    if (auto parent = parent_of(engine_dir)) {
        candidates.push_back(*parent / "models");
        candidates.push_back(*parent / "runtime/models");
    }
    for (auto const& candidate : candidates) {
        if (kelpa::is_directory(candidate))
            return candidate;
    }
    return std::nullopt;
}

// The exit status carries the result: an uncaught exception makes Python exit with a non-zero
// status. PyMuPDF is tried under its newer name first, then as fitz. The assertion is there
// because a module named fitz need not be PyMuPDF.
const std::string_view python_probe_script = "import PIL\n"
                                             "try:\n"
                                             " import pymupdf\n"
                                             "except ImportError:\n"
                                             " import fitz as pymupdf\n"
                                             "assert hasattr(pymupdf, 'open')";

std::vector<std::string> default_python_candidates()
{
    // The system interpreter comes before a bare "python3", which a version
    // manager's shim may answer without the system's PyMuPDF and Pillow.
    return { "/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3", "python3.12", "python3.11",
        "python3.10", "python3" };
}

PythonSearch python_search_inputs(const std::optional<fs::path>& engine_dir)
{
    PythonSearch search;
    search.engine_dir = engine_dir;
    search.python_override = environment_text("KELPA_OCR_PYTHON");
    search.home = environment_text("HOME");
    search.fixed_candidates = default_python_candidates();
    return search;
}

std::vector<std::string> python_candidates(const PythonSearch& search)
{
    // The order decides which interpreter wins: those beside the engine, then pyenv versions, the
    // pyenv shim, the user's local one and last the fixed list. Duplicates stay in and may be
    // probed twice.
    std::vector<std::string> candidates;
    if (search.engine_dir) {
        if (auto parent = parent_of(*search.engine_dir)) {
            add_python_in(candidates, *parent / "python");
            add_python_in(candidates, *parent / "runtime/python");
        }
    }
    if (search.home) {
        fs::path home(*search.home);
        add_pyenv_versions(candidates, home / ".pyenv/versions");
        if (auto shim = home / ".pyenv/shims/python3"; kelpa::is_regular_file(shim))
            candidates.push_back(path_text(shim));
        if (auto local = home / ".local/bin/python3"; kelpa::is_regular_file(local))
            candidates.push_back(path_text(local));
    }
    // Bare names such as "python3.12" are not files to test for here; spawn_child looks them up in
    // PATH.
    candidates.insert(candidates.end(), search.fixed_candidates.begin(), search.fixed_candidates.end());
    return candidates;
}

bool probe_python(const std::string& candidate, std::chrono::milliseconds timeout)
{
    // The arguments go to the child as a list without a shell, so a path with spaces needs no
    // quoting.
    auto child = spawn_child({ candidate, "-c", std::string(python_probe_script) }, process_environment(),
        ChildStdio::Null);
    if (!child)
        return false;
    auto status = wait_child_until(child.value().pid, Clock::now() + timeout);
    if (!status) {
        // A probe that hangs counts as failed.
        kill_and_reap(child.value().pid);
        return false;
    }
    // The exit code means something only after a normal exit. A child killed by a signal fails the
    // first test, and so does the -1 of a failed wait.
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string search_python(const PythonSearch& search)
{
    // An override is answered without a probe; a blank one is ignored.
    if (search.python_override) {
        auto trimmed = trim_unicode(*search.python_override);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    // Candidates run one after another, each with its own time-out. If all seven default ones
    // hung, the search would take 7 * 5 = 35 seconds.
    for (auto const& candidate : python_candidates(search)) {
        if (probe_python(candidate, search.probe_timeout)) {
            log_info(log_target::app, "OCR 使用带 pymupdf/Pillow 的 Python", { field("python", candidate) });
            return candidate;
        }
    }
    log_warn(log_target::app, "未找到带 pymupdf/Pillow 的 Python，回退 python3");
    // The caller cannot tell this fallback from an interpreter that passed the probe.
    return "python3";
}

// Only the folder given in the first call counts. A later call with another folder, or after a
// change of the environment, gets the same answer.
std::string find_python(const std::optional<fs::path>& engine_dir)
{
    // Function-local statics are initialised once; a caller that arrives while
    // the search runs waits for it.
    static const std::string chosen = search_python(python_search_inputs(engine_dir));
    return chosen;
}

} // namespace kelpa
