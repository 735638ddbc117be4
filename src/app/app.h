#pragma once

// The application core: the state every command works on, the application
// handle (folders, restart, exit), start-up, the application information and
// settings commands, and the command dispatcher with its table.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/version.h"
#include "settings/data_dir_lock.h"
#include "settings/settings.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

class BookStore;
class JobStore;
class Sidecar;
struct ApiState;
struct RunnerContext;

// Names the per-user application folder.
inline constexpr std::string_view app_identifier = "org.kelpa.ocr";
// The profile every job of this application belongs to.
inline constexpr std::string_view profile_owner = "local";
inline constexpr uint16_t default_api_port = 1224;

// ---- State ----------------------------------------------------------------

// Built once by `setup_app` and never changed: a new data directory takes effect
// through a restart. The stores behind the references carry their own locks.
struct AppState {
    fs::path engine_dir;
    // The per-user application folder: holds `settings.json`, and is the default data directory.
    fs::path settings_dir;
    // The active data directory, chosen at this start.
    fs::path data_dir;
    std::shared_ptr<Sidecar> engine;
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<RunnerContext> runner;
};

// What the HTTP handlers need (http.h), built from `AppState` right after it.
ApiState build_api_state(const AppState& state);

// The folders of this start: the per-user application folder (it holds
// `settings.json`) and the active data directory.
struct DataFolders {
    fs::path app_dir;
    fs::path data_dir;

    bool operator==(const DataFolders&) const = default;
};

// ---- Application handle ---------------------------------------------------

// The application as the shell runs it: its folders, restart and exit, and the
// managed state. The platform's behaviour lives in app_handle_<platform>.cpp;
// the window shell, the command harness and tests may override the virtuals.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
public:
    // `arguments`: the program's command line (argv), used again by `restart`.
    explicit AppHandle(std::vector<std::string> arguments, std::optional<fs::path> resource_dir = std::nullopt);
    virtual ~AppHandle() = default;
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    // The per-user application folder (on Linux `$XDG_DATA_HOME/<identifier>`,
    // by default `~/.local/share/<identifier>`); none when it cannot be resolved.
    virtual std::optional<fs::path> app_data_dir() const;
    // The folder of resources installed with the program; none when the program
    // runs from its build tree.
    virtual std::optional<fs::path> resource_dir() const { return m_resource_dir; }
    // Runs the program again in place of this process, with the same arguments
    // (the caller has stopped the engine). Answers only when that could not be done.
    virtual Result<void> restart();
    // Ends the program with `code`.
    virtual void exit(int code);
    // Sends the event `name` with `payload` to the page. The window shell and
    // the test host override it; without a page nobody listens and nothing
    // happens. Callable from any thread; never blocks on the page.
    virtual void emit_event(std::string_view /*name*/, const Json& /*payload*/) { }

    // Registers the state; only the first registration counts.
    bool manage(std::shared_ptr<const AppState> state);
    // The registered state; null before set-up has registered it.
    std::shared_ptr<const AppState> state() const;

    // What the lock file of the data directory says of this program
    // ("kelpa-ocr", "kelpa-ocr-cli serve"): by default the program's file name.
    virtual std::string program_label() const;

    // The folders found by `find_data_folders`, none before.
    std::optional<DataFolders> data_folders() const;
    void set_data_folders(DataFolders folders);
    // The lock of the active data directory, held until the handle ends.
    void hold_data_lock(DataDirLock lock);
    bool holds_data_lock() const;
    // The lock of the data directory a restart is about to move to, taken
    // before the old one is let go; `restart` hands it on to the new program.
    void hand_on_data_lock(DataDirLock next);
    // For a folder chosen that is the active one under another name: `restart`
    // hands on the lock held now.
    void hand_on_current_data_lock();
    // Forgets the lock prepared for a restart that did not happen.
    void drop_handed_on_lock();
    // True when the lock held now also covers `folder` (the same lock file).
    bool data_lock_covers(const fs::path& folder) const;

protected:
    const std::vector<std::string>& arguments() const { return m_arguments; }
    // The descriptor `restart` keeps open for the new program; -1 for none.
    int handed_on_lock_descriptor() const;

private:
    std::vector<std::string> m_arguments;
    std::optional<fs::path> m_resource_dir;
    mutable std::mutex m_mutex;
    std::shared_ptr<const AppState> m_state;
    std::optional<DataFolders> m_folders;
    std::optional<DataDirLock> m_lock;
    std::optional<DataDirLock> m_next_lock;
    bool m_hand_on_current { false };
};

// The per-user data folder by the XDG rules: XDG_DATA_HOME when absolute, else
// HOME/.local/share; joined with the identifier. None without either.
std::optional<fs::path> xdg_app_data_dir(const std::optional<std::string>& xdg_data_home,
    const std::optional<std::string>& home);

// ---- Start-up -------------------------------------------------------------

// The application folder and the data directory of this start, created (set-up
// steps 2 and 3). Found once per handle and kept by it: later calls answer the
// same folders. The error is the sentence that ends the start.
Result<DataFolders> find_data_folders(AppHandle& app);
// Locks the data directory `find_data_folders` found, for as long as `app`
// lives: takes over the lock that the program which restarted into this one
// handed on, else takes the lock afresh. Fails when another program holds it.
// Done once per handle; later calls answer at once.
Result<void, DataDirLockError> lock_data_folder(AppHandle& app);

// Builds everything the commands need and registers `AppState` with `app`:
// folders (and the data directory's lock, unless the caller has taken it), the
// engine environment, the engine bridge, the job store, the book library, the
// runner context; then starts the job worker and the HTTP API. An error is fatal
// to the start; a data directory another program uses is one.
Result<void> setup_app(const std::shared_ptr<AppHandle>& app);

// The HTTP API port from the text of KELPA_OCR_API_PORT (none: unset or not
// UTF-8): an unsigned 16-bit decimal number with at most one leading "+", no
// blanks; anything else gives the default port.
uint16_t parse_api_port(const std::optional<std::string>& value);

enum class WindowEvent { Destroyed, Other };

// The window-event hook: when the window labelled "main" is destroyed, starts a
// task that stops the engine. Answers true when it started that task.
bool on_main_window_event(const std::shared_ptr<AppHandle>& app, std::string_view label, WindowEvent event);
// The task the hook starts: stops the engine of the registered state, if any.
void stop_engine_on_exit(const std::shared_ptr<AppHandle>& app);

// ---- Application information and settings commands ------------------------

struct AppInfo {
    std::string version;
    fs::path engine_dir;
    fs::path jobs_dir;
    fs::path books_dir;
    fs::path data_dir;
    fs::path default_data_dir;
    fs::path settings_path;
    bool using_custom_data_dir { false };
    std::optional<uint64_t> max_pages;
    AppLocale locale { AppLocale::Zh };
    std::string python;
    std::optional<fs::path> models_dir;
    EngineMode engine_mode { EngineMode::Auto };
};

// Reads `settings.json` and looks the model folder up afresh on every call.
AppInfo build_app_info(const AppState& state);
// Compact JSON, keys in field order, null values written as null.
std::string app_info_to_json(const AppInfo& info);

// Commands: each answers the JSON text of `AppInfo`, or the error sentence.
Result<std::string> app_info(const AppState& state);
Result<std::string> set_max_pages(const AppState& state, std::optional<uint64_t> max_pages);
Result<std::string> set_locale(const AppState& state, AppLocale locale);
// Saves the mode, sets or removes KELPA_OCR_ENGINE for the next engine process
// and stops the running one (after the call in flight).
Result<std::string> set_engine_mode(const AppState& state, EngineMode mode);

// The data-directory commands answer `AppInfo`, or none when they asked `app`
// to restart (the call then gets no answer).
Result<std::optional<std::string>> set_data_dir(AppHandle& app, const AppState& state, std::string_view path);
Result<std::optional<std::string>> reset_data_dir(AppHandle& app, const AppState& state);

// ---- Command dispatch -----------------------------------------------------

// Completed exactly once: with the answer's JSON text, or on failure with the
// error sentence as a JSON string.
using CommandReply = std::function<void(bool ok, std::string json_text)>;

// Reads a command's arguments from its JSON object. Every failure is the
// dispatcher's error text, naming the command and the key.
class CommandArgs : public MemberReader {
public:
    CommandArgs(std::string command, Json object, std::string prefix = {});

    Result<std::optional<uint64_t>> optional_u64(std::string_view key) const;
    // Any JSON value; absent gives null.
    Json any_value(std::string_view key) const;
    // An enumeration: its word, or an object whose only key is the word, with value null.
    template<typename E>
    Result<E> required_enum(std::string_view key, std::optional<E> (*read)(const Json&),
        std::string_view expectation) const
    {
        auto const* v = find(key);
        if (!v)
            return fail(missing(key));
        auto value = read(*v);
        if (!value)
            return fail(invalid(key, expectation));
        return *value;
    }
    // An argument record under `key`: an object, or an array of exactly its
    // fields in order. Its fields are read from the answer.
    Result<CommandArgs> record(std::string_view key, std::initializer_list<std::string_view> fields) const;

    const Json* find(std::string_view key) const override;
    std::string missing(std::string_view key) const override;
    // "invalid value for key ... of command ...: expected {expected}, found {what the value is}".
    std::string invalid(std::string_view key, std::string_view expected) const override;
    // "invalid value for key ... of command ...: {reason}", for a record reader's own sentence.
    std::string unreadable(std::string_view key, std::string_view reason) const;

private:
    std::string key_name(std::string_view key) const;

    std::string m_command;
    Json m_object;
    std::string m_prefix;
};

// A command's answer: JSON text, or none when the command ends without one.
using CommandResult = Result<std::optional<std::string>>;

inline CommandResult answer(Result<std::string> result)
{
    if (!result.ok())
        return fail(std::move(result).error());
    return std::optional<std::string>(std::move(result).value());
}

struct CommandCall {
    std::string name;
    std::shared_ptr<AppHandle> app;
    CommandArgs args;

    // The managed state, or the error answered before set-up has registered it.
    Result<std::shared_ptr<const AppState>> state() const;
};

enum class CommandRun { Task, Inline };
using CommandBody = std::function<CommandResult(CommandCall&)>;

class CommandTable {
public:
    struct Entry {
        CommandBody body;
        CommandRun run { CommandRun::Task };
    };

    // A name given twice is kept once and reported by `check`.
    void add(std::string name, CommandBody body, CommandRun run = CommandRun::Task);
    Result<void> check() const;
    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Entry, std::less<>> m_entries;
    std::vector<std::string> m_duplicates;
};

// Every command of the application; fails when a name is registered twice.
Result<std::shared_ptr<const CommandTable>> build_command_table();

// Looks `name` up byte for byte. `cancel_update` is answered at once on this
// thread; every other command runs as its own task and answers through `reply`.
// An unknown name is answered with an error at once. Never waits for a command.
void dispatch_command(const CommandTable& table, const std::shared_ptr<AppHandle>& app, std::string_view name,
    Json args, CommandReply reply);

} // namespace kelpa
