#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelpa::testing {

// Sets or clears environment variables for one test and restores each, as it
// was before the first change, when it ends.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    // One variable set to `value`, or cleared for nullptr.
    ScopedEnvironment(const std::string& name, const char* value)
    {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace kelpa::testing
