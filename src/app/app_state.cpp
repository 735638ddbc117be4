/*
 * Keeps what the running app shares between threads behind one mutex in AppHandle: the app state,
 * the data folders and the data directory locks. A lock chosen for handing on stays here until
 * AppHandle::restart asks for its descriptor. The rest derives values from its input: the HTTP
 * API's view of the state, and the data directory by the XDG rules.
 */
#include "app/app_internal.h"

#include "books/books.h"
#include "http/http.h"

namespace kelpa {

ApiState build_api_state(const AppState& state)
{
    return ApiState {
        .owner = std::string(profile_owner),
        .uploads_dir = state.data_dir / "uploads",
        .jobs = state.jobs,
        .books = state.books,
        .engine = state.engine,
    };
}

AppHandle::AppHandle(std::vector<std::string> arguments, std::optional<fs::path> resource_dir)
    : m_arguments(std::move(arguments))
    , m_resource_dir(std::move(resource_dir))
{
}

// The first state wins: a later call returns false and leaves the stored one in place.
bool AppHandle::manage(std::shared_ptr<const AppState> state)
{
    std::lock_guard lock(m_mutex);
    if (m_state)
        return false;
    m_state = std::move(state);
    return true;
}

// Returns a copy of the shared pointer, so the caller's state stays alive after the mutex is
// released.
std::shared_ptr<const AppState> AppHandle::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::string AppHandle::program_label() const
{
    if (m_arguments.empty() || m_arguments.front().empty())
        return "kelpa-ocr";
    return path_text(fs::path(m_arguments.front()).filename());
}

std::optional<DataFolders> AppHandle::data_folders() const
{
    std::lock_guard lock(m_mutex);
    return m_folders;
}

void AppHandle::set_data_folders(DataFolders folders)
{
    std::lock_guard lock(m_mutex);
    m_folders = std::move(folders);
}

void AppHandle::hold_data_lock(DataDirLock data_lock)
{
    std::lock_guard lock(m_mutex);
    m_lock = std::move(data_lock);
}

bool AppHandle::holds_data_lock() const
{
    std::lock_guard lock(m_mutex);
    return m_lock.has_value();
}

// A next lock and the current lock are alternatives: choosing one clears the other, so a restart
// hands on one lock at most.
void AppHandle::hand_on_data_lock(DataDirLock next)
{
    std::lock_guard lock(m_mutex);
    m_next_lock = std::move(next);
    m_hand_on_current = false;
}

void AppHandle::hand_on_current_data_lock()
{
    std::lock_guard lock(m_mutex);
    m_next_lock.reset();
    m_hand_on_current = true;
}

void AppHandle::drop_handed_on_lock()
{
    std::lock_guard lock(m_mutex);
    m_next_lock.reset();
    m_hand_on_current = false;
}

bool AppHandle::data_lock_covers(const fs::path& folder) const
{
    std::lock_guard lock(m_mutex);
    return m_lock && m_lock->covers(folder);
}

// Returns -1 when nothing was chosen, or when the current lock was chosen but none is held;
// restart then passes no lock variable.
int AppHandle::handed_on_lock_descriptor() const
{
    std::lock_guard lock(m_mutex);
    if (m_next_lock)
        return m_next_lock->descriptor();
    if (m_hand_on_current && m_lock)
        return m_lock->descriptor();
    return -1;
}

// With XDG_DATA_HOME "/data" the result is "/data/" plus app_identifier. With "data" and HOME
// "/home/u" it is "/home/u/.local/share/" plus app_identifier. With no absolute path in either, it
// is empty.
std::optional<fs::path> xdg_app_data_dir(const std::optional<std::string>& xdg_data_home,
    const std::optional<std::string>& home)
{
    // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
    if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute())
        return fs::path(*xdg_data_home) / std::string(app_identifier);
    if (home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / std::string(app_identifier);
    return std::nullopt;
}

} // namespace kelpa
