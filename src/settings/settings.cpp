/*
 * Keeps the application's settings as one JSON file in a given folder. Reading goes from the
 * file's bytes through a UTF-8 check and parse_settings to an AppSettings value; writing goes
 * through settings_to_json to a temporary file that replaces the real one. save_settings and
 * update_settings hold one process-wide mutex while they write, whereas load_settings takes no
 * lock.
 */
#include "settings/settings.h"

#include "base/text.h"

#include <array>
#include <mutex>

namespace kelpa {

namespace {

// to_word indexes these tables with the enum's integer value, so their order must follow the
// enums: Bo is 1 and gives "bo". A new enumerator needs its word at the same position.
constexpr std::array<std::string_view, 2> locale_words { "zh", "bo" };
constexpr std::array<std::string_view, 2> engine_words { "auto", "local" };

std::mutex& settings_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Expects the caller to hold settings_mutex, because the temporary file name is fixed and two
// writers at once would share it.
Result<void> save_unlocked(const fs::path& folder, const AppSettings& settings)
{
    if (settings.max_pages && *settings.max_pages == 0)
        return fail("页数上限必须大于 0，留空表示不限页数");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail("无法保存设置：" + os_error_text(ec));
    auto written = write_file_atomic(folder, ".settings.json.tmp", settings_file_name, settings_to_json(settings));
    if (!written.ok())
        return fail("无法保存设置：" + written.error());
    return {};
}

} // namespace

std::string_view to_word(AppLocale locale) { return locale_words[static_cast<size_t>(locale)]; }
std::string_view to_word(EngineMode mode) { return engine_words[static_cast<size_t>(mode)]; }

std::optional<AppLocale> read_app_locale(const Json& value)
{
    auto i = read_enum_word(value, locale_words);
    if (!i)
        return std::nullopt;
    return static_cast<AppLocale>(*i);
}

std::optional<EngineMode> read_engine_mode(const Json& value)
{
    auto i = read_enum_word(value, engine_words);
    if (!i)
        return std::nullopt;
    return static_cast<EngineMode>(*i);
}

std::string settings_to_json(const AppSettings& s)
{
    JsonWriter w(JsonStyle::Pretty);
    w.begin_object();
    if (s.data_dir)
        w.key("dataDir").string(*s.data_dir);
    if (s.max_pages)
        w.key("maxPages").u64(*s.max_pages);
    w.key("locale").string(to_word(s.locale));
    w.key("engine").string(to_word(s.engine));
    w.end_object();
    return w.take();
}

std::optional<AppSettings> parse_settings(std::string_view text)
{
    auto document = parse_json_strict(text);
    if (!document.ok())
        return std::nullopt;
    RecordReader reader(*document, document->value, "");
    if (!reader.check_object().ok())
        return std::nullopt;
    AppSettings s;
    // A missing or null value leaves the optional empty, but a value of the wrong type rejects the
    // whole text.
    if (auto const* v = reader.find("dataDir"); v && !v->is_null()) {
        if (!v->is_string())
            return std::nullopt;
        s.data_dir = v->get<std::string>();
    }
    if (auto const* v = reader.find("maxPages"); v && !v->is_null()) {
        auto n = json_to_u64(*v);
        if (!n)
            return std::nullopt;
        s.max_pages = *n;
    }
    // A missing key keeps the default. A null is not skipped as it is for the two fields above; it
    // goes to read_app_locale like any other value.
    if (auto const* v = reader.find("locale")) {
        auto locale = read_app_locale(*v);
        if (!locale)
            return std::nullopt;
        s.locale = *locale;
    }
    if (auto const* v = reader.find("engine")) {
        auto engine = read_engine_mode(*v);
        if (!engine)
            return std::nullopt;
        s.engine = *engine;
    }
    return s;
}

AppSettings load_settings(const fs::path& folder)
{
    auto text = read_file(folder / settings_file_name);
    if (!text.ok() || !is_valid_utf8(*text))
        return {};
    auto parsed = parse_settings(*text);
    if (!parsed)
        return {};
    // parse_settings lets "maxPages": 0 through. Turning it into no limit here keeps the other
    // settings of such a file, and keeps the zero from making save_unlocked refuse a later update.
    if (parsed->max_pages && *parsed->max_pages == 0)
        parsed->max_pages.reset();
    return *parsed;
}

Result<void> save_settings(const fs::path& folder, const AppSettings& settings)
{
    std::lock_guard lock(settings_mutex());
    return save_unlocked(folder, settings);
}

Result<AppSettings> update_settings(const fs::path& folder, const std::function<void(AppSettings&)>& change)
{
    std::lock_guard lock(settings_mutex());
    auto settings = load_settings(folder);
    // Runs with the mutex held, so the callback must not call save_settings or update_settings:
    // std::mutex cannot be locked twice by one thread.
    change(settings);
    TRY_VOID(save_unlocked(folder, settings));
    return settings;
}

} // namespace kelpa
