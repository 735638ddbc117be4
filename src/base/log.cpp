/*
 * Filters log events by target and level, prints the ones that pass as a text line through spdlog,
 * and hands them to the registered captures. Filter text is parsed into directives held in one
 * process-wide state, and its mutex guards the directives, the sink, the loggers and the capture
 * list. An event first finds the threshold for its target, then becomes one line on standard
 * output, then a record for the captures. The built-in filter applies from the first use, so
 * logging works before initialization too.
 */
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kelpa {

namespace {

struct Directive {
    std::string target; // empty: the default for every other target
    LogLevel level;
};

std::optional<LogLevel> parse_level(std::string_view word)
{
    std::string w;
    for (char c : word)
        w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "trace")
        return LogLevel::Trace;
    if (w == "debug")
        return LogLevel::Debug;
    if (w == "info")
        return LogLevel::Info;
    if (w == "warn" || w == "warning")
        return LogLevel::Warn;
    if (w == "error" || w == "err")
        return LogLevel::Error;
    if (w == "off")
        return LogLevel::Off;
    return std::nullopt;
}

// One bad part rejects the whole filter, so a caller never gets half of it. Spaces are trimmed
// around a part but not around "=": "a = info" fails because " info" is no level name.
std::optional<std::vector<Directive>> parse_filter(std::string_view filter_text)
{
    std::vector<Directive> out;
    size_t start = 0;
    // The comparison lets `start` equal the size, which happens after a trailing comma; the part
    // is then empty and is skipped.
    while (start <= filter_text.size()) {
        size_t comma = filter_text.find(',', start);
        std::string_view part = filter_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level)
                    return std::nullopt;
                out.push_back({ "", *level });
            } else {
                auto target = part.substr(0, eq);
                auto level = parse_level(part.substr(eq + 1));
                if (target.empty() || !level)
                    return std::nullopt;
                out.push_back({ std::string(target), *level });
            }
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Text with nothing but commas and spaces counts as invalid, since an empty list would turn
    // every target off.
    if (out.empty())
        return std::nullopt;
    return out;
}

struct Logging {
    std::mutex mutex;
    // The optional is dereferenced unchecked, so the default filter must always parse.
    std::vector<Directive> directives = *parse_filter(default_log_filter);
    std::shared_ptr<spdlog::sinks::sink> sink;
    // The transparent comparator lets a lookup use a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Pointers owned by the LogCapture objects; each one must be removed here before its callback
    // is destroyed.
    std::vector<std::function<void(const LogRecord&)>*> captures;
};

Logging& logging()
{
    static Logging* instance = new Logging; // never destroyed: events may come from detached threads at exit
    return *instance;
}

// The longest covering target wins, whatever the order of the directives, and a bare level counts
// only when none covers. With "kelpa_ocr_lib=info,warn", "kelpa_ocr_lib::jobs" gets Info and
// "other" gets Warn.
LogLevel level_for(const std::vector<Directive>& directives, std::string_view target)
{
    std::optional<LogLevel> fallback;
    size_t best_length = 0;
    std::optional<LogLevel> best;
    for (auto const& d : directives) {
        if (d.target.empty()) {
            fallback = d.level;
            continue;
        }
        // The "::" check keeps a mere shared prefix from matching: "kelpa_ocr_lib" does not cover
        // "kelpa_ocr_library".
        bool covers = target == d.target
            || (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target
                && target.substr(d.target.size(), 2) == "::");
        // With equal lengths the later directive replaces the earlier one, just as a later bare
        // level does.
        if (covers && d.target.size() >= best_length) {
            best_length = d.target.size();
            best = d.level;
        }
    }
    if (best)
        return *best;
    return fallback.value_or(LogLevel::Off);
}

spdlog::level::level_enum spd_level(LogLevel level)
{
    switch (level) {
    case LogLevel::Trace:
        return spdlog::level::trace;
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Warn:
        return spdlog::level::warn;
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Off:
        return spdlog::level::off;
    }
    return spdlog::level::off;
}

// An empty value is quoted too, so the field shows as name="" in the line. The value say "hi"
// becomes "say \"hi\"".
std::string quote_if_needed(std::string const& value)
{
    bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t' || c == '\r';
    });
    if (plain)
        return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

// The caller must hold the state's mutex, because this may create the shared sink and adds to the
// map.
std::shared_ptr<spdlog::logger> logger_for(Logging& state, std::string_view target)
{
    auto it = state.loggers.find(target);
    if (it != state.loggers.end())
        return it->second;
    if (!state.sink) {
        state.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        state.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %5l %n: %v", spdlog::pattern_time_type::utc));
    }
    auto logger = std::make_shared<spdlog::logger>(std::string(target), state.sink);
    // The directives have already decided, so the logger itself must let every level through;
    // otherwise spdlog's own default level would drop Debug and Trace events.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    state.loggers.emplace(std::string(target), logger);
    return logger;
}

} // namespace

void init_logging()
{
    char const* env = std::getenv("SPDLOG_LEVEL");
    std::lock_guard lock(logging().mutex);
    if (env) {
        if (auto parsed = parse_filter(env))
            logging().directives = std::move(*parsed);
    }
}

bool set_log_filter(std::string_view filter_text)
{
    // Parsing comes before the lock, so the mutex is held only for the swap.
    auto parsed = parse_filter(filter_text);
    if (!parsed)
        return false;
    std::lock_guard lock(logging().mutex);
    logging().directives = std::move(*parsed);
    return true;
}

bool log_enabled(LogLevel level, std::string_view target)
{
    std::lock_guard lock(logging().mutex);
    auto threshold = level_for(logging().directives, target);
    return threshold != LogLevel::Off && level >= threshold;
}

void log_event(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields)
{
    auto& state = logging();
    // Held through output and captures. A capture callback must not log, because the mutex is not
    // recursive.
    std::lock_guard lock(state.mutex);
    auto threshold = level_for(state.directives, target);
    if (threshold == LogLevel::Off || level < threshold)
        return;
    std::string line(message);
    for (auto const& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += quote_if_needed(f.value);
    }
    logger_for(state, target)->log(spd_level(level), line);
    if (!state.captures.empty()) {
        // The record keeps the raw message and unquoted field values, unlike the printed line, and
        // is built only when someone listens.
        LogRecord record { level, std::string(target), std::string(message), std::vector<LogField>(fields) };
        for (auto* capture : state.captures)
            (*capture)(record);
    }
}

// The first field of that name wins. A missing field and an empty value both give an empty string;
// has_field() tells them apart.
std::string LogRecord::field_value(std::string_view name) const
{
    for (auto const& f : fields) {
        if (f.name == name)
            return f.value;
    }
    return {};
}

bool LogRecord::has_field(std::string_view name) const
{
    return std::any_of(fields.begin(), fields.end(), [&](auto const& f) { return f.name == name; });
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    std::function<void(const LogRecord&)> callback;
};

LogCapture::LogCapture()
    : m_state(new State)
{
    // Runs inside log_event, so the process-wide mutex is taken before this one. Code that holds
    // the capture's mutex must not log, or the order would reverse.
    m_state->callback = [state = m_state](const LogRecord& r) {
        std::lock_guard lock(state->mutex);
        state->records.push_back(r);
    };
    std::lock_guard lock(logging().mutex);
    logging().captures.push_back(&m_state->callback);
}

LogCapture::~LogCapture()
{
    {
        // Taking the process-wide mutex waits for a running log_event to finish, so the state can
        // be deleted afterwards without a callback still using it.
        std::lock_guard lock(logging().mutex);
        auto& c = logging().captures;
        c.erase(std::remove(c.begin(), c.end(), &m_state->callback), c.end());
    }
    delete m_state;
}

std::vector<LogRecord> LogCapture::records() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->records;
}

std::vector<LogRecord> LogCapture::with_message(std::string_view message) const
{
    std::vector<LogRecord> out;
    std::lock_guard lock(m_state->mutex);
    for (auto const& r : m_state->records) {
        if (r.message == message)
            out.push_back(r);
    }
    return out;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->records.clear();
}

} // namespace kelpa
