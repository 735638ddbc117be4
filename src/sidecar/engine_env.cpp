/*
 * Keeps engine-only variables in one mutex-guarded table and lays them over a fresh copy of the
 * inherited environment each time engine_environment() runs. Lookups ask the table first and fall
 * back to the process. A change therefore shows in the next list built, not in one already handed
 * out.
 */
#include "sidecar/engine_env.h"

#include "base/environment.h"
#include "base/text.h"
#include "sidecar/child_process.h"

#include <map>
#include <mutex>

namespace kelpa {

namespace {

struct EngineEnv {
    std::mutex mutex;
    // A value sets the variable for the engine, none removes it.
    std::map<std::string, std::optional<std::string>, std::less<>> overrides;
};

EngineEnv& engine_env()
{
    static EngineEnv env;
    return env;
}

std::string_view entry_name(std::string_view entry)
{
    auto equals = entry.find('=');
    return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

void put(std::vector<std::string>& entries, std::string_view name, std::optional<std::string_view> value)
{
    // Erasing before appending leaves at most one entry per name, even if the inherited list held
    // duplicates; without a value the erase alone removes the variable.
    std::erase_if(entries, [&](std::string const& entry) { return entry_name(entry) == name; });
    if (value)
        entries.push_back(std::string(name) + "=" + std::string(*value));
}

} // namespace

void set_engine_env(std::string name, std::string value)
{
    auto& env = engine_env();
    std::lock_guard lock(env.mutex);
    env.overrides[std::move(name)] = std::move(value);
}

void remove_engine_env(std::string name)
{
    auto& env = engine_env();
    std::lock_guard lock(env.mutex);
    env.overrides[std::move(name)] = std::nullopt;
}

void clear_engine_env(std::string name)
{
    auto& env = engine_env();
    std::lock_guard lock(env.mutex);
    env.overrides.erase(name);
}

std::optional<std::string> engine_env_value(std::string_view name)
{
    {
        auto& env = engine_env();
        std::lock_guard lock(env.mutex);
        // A removal is stored as an empty optional, so finding one answers none instead of falling
        // through to the inherited value.
        if (auto it = env.overrides.find(name); it != env.overrides.end())
            return it->second;
    }
    return environment_text(name);
}

std::vector<std::string> engine_environment()
{
    auto entries = process_environment();
    put(entries, "PYTHONUNBUFFERED", "1");
    put(entries, "PYTHONIOENCODING", "utf-8");
    // The model folder is passed on explicitly, unchanged, when it is not blank.
    if (auto models = engine_env_value("KELPA_OCR_MODELS"); models && !trim_unicode(*models).empty())
        put(entries, "KELPA_OCR_MODELS", *models);

    // Locked only here because engine_env_value() above takes the same non-recursive mutex.
    // Overrides go in last, so they also win over the defaults, PYTHONUNBUFFERED included.
    auto& env = engine_env();
    std::lock_guard lock(env.mutex);
    for (auto const& [name, value] : env.overrides) {
        if (value)
            put(entries, name, *value);
        else
            put(entries, name, std::nullopt);
    }
    return entries;
}

} // namespace kelpa
