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

bool AppHandle::manage(std::shared_ptr<const AppState> state)
{
    std::lock_guard lock(m_mutex);
    if (m_state)
        return false;
    m_state = std::move(state);
    return true;
}

std::shared_ptr<const AppState> AppHandle::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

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
