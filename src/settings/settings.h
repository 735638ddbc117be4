#pragma once

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelpa {

enum class AppLocale { Zh, Bo };
enum class EngineMode { Auto, Local };

std::string_view to_word(AppLocale locale);
std::string_view to_word(EngineMode mode);
// The exact word or {"word": null}.
std::optional<AppLocale> read_app_locale(const Json& value);
std::optional<EngineMode> read_engine_mode(const Json& value);

struct AppSettings {
    std::optional<std::string> data_dir;
    std::optional<uint64_t> max_pages; // never 0 once loaded
    AppLocale locale { AppLocale::Zh };
    EngineMode engine { EngineMode::Auto };

    bool operator==(const AppSettings&) const = default;
};

inline constexpr std::string_view settings_file_name = "settings.json";

// Reads `settings.json` in `folder`; any problem gives the defaults. Never logs.
AppSettings load_settings(const fs::path& folder);
// Checks and writes the whole file (replaced atomically).
Result<void> save_settings(const fs::path& folder, const AppSettings& settings);
// Load, change one value, save: one read-change-write at a time in this process,
// so two settings commands never lose each other's change.
Result<AppSettings> update_settings(const fs::path& folder, const std::function<void(AppSettings&)>& change);

// The file form: pretty-printed, `dataDir` and `maxPages` left out when none.
std::string settings_to_json(const AppSettings& settings);
std::optional<AppSettings> parse_settings(std::string_view text);

} // namespace kelpa
