#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpa {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view default_log_filter = "kelpa_ocr_lib=info,warn";

struct LogField {
    std::string name;
    std::string value;
};

template<typename T>
LogField field(std::string name, T const& value)
{
    return LogField { std::move(name), fmt::format("{}", value) };
}

// Installs the process-wide log output (standard output) with the filter read
// from SPDLOG_LEVEL ("target=level,...", a bare level for every other target; a
// target covers its `::` children); an unset or invalid filter gives the default.
void init_logging();
// Replaces the filter (tests); answers false and keeps the old one when `filter_text` is invalid.
bool set_log_filter(std::string_view filter_text);
bool log_enabled(LogLevel level, std::string_view target);

void log_event(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {});

inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {})
{
    log_event(LogLevel::Info, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {})
{
    log_event(LogLevel::Warn, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {})
{
    log_event(LogLevel::Error, target, message, fields);
}

// Targets of the application.
namespace log_target {
inline constexpr std::string_view app = "kelpa_ocr_lib";
inline constexpr std::string_view jobs = "kelpa_ocr_lib::jobs";
inline constexpr std::string_view books = "kelpa_ocr_lib::books";
inline constexpr std::string_view settings = "kelpa_ocr_lib::settings";
inline constexpr std::string_view runner = "kelpa_ocr_lib::runner";
inline constexpr std::string_view sidecar = "kelpa_ocr_lib::sidecar";
inline constexpr std::string_view http = "kelpa_ocr_lib::http";
inline constexpr std::string_view http_doc = "kelpa_ocr_lib::http::doc";
} // namespace log_target

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
    std::vector<LogField> fields;

    std::string field_value(std::string_view name) const;
    bool has_field(std::string_view name) const;
};

// Collects the events that pass the filter while it lives (for tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<LogRecord> with_message(std::string_view message) const;
    void clear();

private:
    struct State;
    State* m_state;
};

} // namespace kelpa
