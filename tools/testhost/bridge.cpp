/*
 * Turns the text of one page request into a status and a JSON body. `handle` parses the text and
 * checks it against the rule tables below, then passes it to `invoke`, which waits for the
 * application's dispatcher, or to `desktop`, which works with the shared test double. A malformed
 * request ends in 400 before either of them runs; a well-formed one that fails ends in 422. Both
 * read their fields without checking them again, so a field they use must have its rule in the
 * tables.
 */
#include "bridge.h"

#include "base/text.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <fmt/format.h>
#include <span>
#include <utility>

namespace kelpa::testhost {

namespace {

// The two options types share `options_problem`; they differ in whether `multiple` and `directory`
// are checked.
enum class FieldType { String, Object, Level, OpenOptions, SaveOptions };

struct FieldRule {
    std::string_view key;
    FieldType type;
    bool required;
};

struct KindRule {
    std::string_view kind;
    std::span<const FieldRule> fields;
};

constexpr std::array invoke_fields { FieldRule { "cmd", FieldType::String, true },
    FieldRule { "args", FieldType::Object, true } };
constexpr std::array open_fields { FieldRule { "options", FieldType::OpenOptions, true } };
constexpr std::array save_fields { FieldRule { "options", FieldType::SaveOptions, true } };
constexpr std::array message_fields { FieldRule { "message", FieldType::String, true },
    FieldRule { "title", FieldType::String, false }, FieldRule { "level", FieldType::Level, false } };
constexpr std::array confirm_fields { FieldRule { "message", FieldType::String, true },
    FieldRule { "title", FieldType::String, false } };
constexpr std::array clipboard_fields { FieldRule { "text", FieldType::String, true } };
constexpr std::array opener_fields { FieldRule { "target", FieldType::String, true } };
constexpr std::array<FieldRule, 0> no_fields {};

// A kind without an entry here is refused as unknown before it reaches `desktop`. The entries hold
// spans, not copies, so the field arrays must live as long as this table; at namespace scope they
// do.
constexpr std::array kind_rules {
    KindRule { "invoke", invoke_fields },
    KindRule { "dialog.open", open_fields },
    KindRule { "dialog.save", save_fields },
    KindRule { "dialog.message", message_fields },
    KindRule { "dialog.confirm", confirm_fields },
    KindRule { "clipboard.writeText", clipboard_fields },
    KindRule { "opener.open", opener_fields },
    KindRule { "files.takeOpened", no_fields },
};

// The result points into the static table, so the caller may keep it; null means an unknown kind.
const KindRule* find_kind(std::string_view kind)
{
    for (auto const& rule : kind_rules) {
        if (rule.kind == kind)
            return &rule;
    }
    return nullptr;
}

std::optional<std::string> filters_problem(const Json& filters, std::string_view where)
{
    if (!filters.is_array())
        return fmt::format("`{}.filters` must be a list", where);
    for (size_t i = 0; i < filters.size(); ++i) {
        auto const& filter = filters[i];
        // Each presence test stands before the read of the same key, so a filter lacking `name`
        // ends the chain early instead of being read. An empty `extensions` list passes, as the
        // loop below then has nothing to refuse.
        bool well_formed = filter.is_object() && filter.contains("name") && filter["name"].is_string()
            && filter.contains("extensions") && filter["extensions"].is_array();
        if (well_formed) {
            for (auto const& extension : filter["extensions"])
                well_formed = well_formed && extension.is_string();
        }
        if (!well_formed)
            return fmt::format("`{}.filters[{}]` must be {{\"name\": text, \"extensions\": [text, ...]}}", where, i);
    }
    return std::nullopt;
}

// Checks the dialog options the page may give; keys it does not know are left alone.
std::optional<std::string> options_problem(const Json& options, FieldType type)
{
    if (!options.is_object())
        return std::string("`options` must be an object");
    std::array<std::string_view, 2> flags { "multiple", "directory" };
    // A save request is not held to these flags: there `"multiple": 3` counts as an unknown key
    // and passes, while in an open request it is refused.
    if (type == FieldType::OpenOptions) {
        for (auto flag : flags) {
            auto it = options.find(flag);
            if (it != options.end() && !it->is_boolean())
                return fmt::format("`options.{}` must be true or false", flag);
        }
    }
    for (std::string_view key : { "defaultPath", "title" }) {
        auto it = options.find(key);
        if (it != options.end() && !it->is_string())
            return fmt::format("`options.{}` must be a text", key);
    }
    if (auto it = options.find("filters"); it != options.end())
        return filters_problem(*it, "options");
    return std::nullopt;
}

// An explicit null counts as present: a message without `title` passes, but `"title": null` is
// refused as not a text. `kind` can be read as a string for the error text because
// `request_problem` has checked it first.
std::optional<std::string> field_problem(const Json& request, const FieldRule& rule)
{
    auto it = request.find(rule.key);
    if (it == request.end()) {
        if (rule.required)
            return fmt::format("request \"{}\" lacks the field `{}`", request["kind"].get<std::string>(), rule.key);
        return std::nullopt;
    }
    auto const& value = *it;
    switch (rule.type) {
    case FieldType::String:
        if (!value.is_string())
            return fmt::format("field `{}` must be a text", rule.key);
        break;
    case FieldType::Object:
        if (!value.is_object())
            return fmt::format("field `{}` must be an object", rule.key);
        break;
    case FieldType::Level:
        // The comparison is exact, so "Warning" is refused.
        if (!value.is_string()
            || (value != "info" && value != "warning" && value != "error"))
            return fmt::format("field `{}` must be \"info\", \"warning\" or \"error\"", rule.key);
        break;
    case FieldType::OpenOptions:
    case FieldType::SaveOptions:
        return options_problem(value, rule.type);
    }
    return std::nullopt;
}

// Shared by the waiting request and the dispatcher's callback. `reply` stays empty until the
// answer comes, then holds the success flag and the JSON text; `mutex` guards it.
struct PendingReply {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::pair<bool, std::string>> reply;
};

} // namespace

BridgeAnswer json_answer(std::string json_text)
{
    return BridgeAnswer { 200, std::move(json_text) };
}

BridgeAnswer failure_answer(int status, std::string_view text)
{
    return BridgeAnswer { status, dump_compact(Json { { "error", std::string(text) } }) };
}

bool is_openable_target(std::string_view target)
{
    if (target.starts_with('/'))
        return true;
    auto colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto scheme = ascii_lowercase(target.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::optional<std::string> request_problem(const Json& request)
{
    if (!request.is_object())
        return std::string("a request is a JSON object with a `kind`");
    auto kind = request.find("kind");
    if (kind == request.end() || !kind->is_string())
        return std::string("a request needs the text field `kind`");
    auto const* rule = find_kind(kind->get<std::string>());
    if (!rule)
        return fmt::format("unknown request kind \"{}\"", kind->get<std::string>());
    // Fields are checked in table order and the first problem is returned: an "invoke" with
    // neither field reports `cmd`, not `args`.
    for (auto const& field : rule->fields) {
        if (auto problem = field_problem(request, field))
            return problem;
    }
    return std::nullopt;
}

Bridge::Bridge(std::shared_ptr<const CommandTable> commands, std::shared_ptr<AppHandle> app,
    std::shared_ptr<TestDouble> double_)
    : m_commands(std::move(commands))
    , m_app(std::move(app))
    , m_double(std::move(double_))
{
}

BridgeAnswer Bridge::handle(std::string_view body) const
{
    auto parsed = parse_json_strict(body);
    if (!parsed.ok())
        return failure_answer(400, "the request body is not JSON: " + parsed.error());
    auto const& request = parsed->value;
    if (auto problem = request_problem(request))
        return failure_answer(400, *problem);
    if (request["kind"] == "invoke")
        return invoke(request);
    return desktop(request);
}

BridgeAnswer Bridge::invoke(const Json& request) const
{
    // The callback holds its own reference, so the mutex and condition still exist while it
    // notifies, even if the waiter has already woken and returned.
    auto pending = std::make_shared<PendingReply>();
    dispatch_command(*m_commands, m_app, request["cmd"].get<std::string>(), request["args"],
        [pending](bool ok, std::string json_text) {
            {
                // The lock ends before the notification, so the woken waiter need not wait for it.
                std::lock_guard lock(pending->mutex);
                pending->reply.emplace(ok, std::move(json_text));
            }
            pending->answered.notify_all();
        });
    // Every command answers exactly once, except one that restarts the
    // application: this process is then replaced and the wait ends with it.
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer that came before the wait began, whose notification nobody
    // heard, as well as spurious wake-ups.
    pending->answered.wait(lock, [&] { return pending->reply.has_value(); });
    auto& [ok, json_text] = *pending->reply;
    if (ok)
        return json_answer(std::move(json_text));
    // A failure is the error text as a JSON string.
    auto text = parse_json_strict(json_text);
    // Decoding keeps the JSON quotes out of the error: `"no page"` becomes no page. Text that is
    // not a JSON string is passed on unchanged.
    if (text.ok() && text->value.is_string())
        return failure_answer(422, text->value.get<std::string>());
    return failure_answer(422, json_text);
}

BridgeAnswer Bridge::desktop(const Json& request) const
{
    auto kind = request["kind"].get<std::string>();
    // The page asks for opened files whenever it starts; only what a test
    // queued is there, and the asking is not worth recording.
    if (kind == "files.takeOpened") {
        auto answer = m_double->take(kind);
        return json_answer(answer ? dump_compact(answer->result) : std::string("[]"));
    }
    // Recording comes before the outcome is known, so a refused target or a dialog without a
    // queued answer still appears among the calls.
    m_double->record(request);
    if (kind == "dialog.message" || kind == "clipboard.writeText")
        return json_answer("null");
    if (kind == "opener.open") {
        auto target = request["target"].get<std::string>();
        if (!is_openable_target(target))
            return failure_answer(422, "拒绝打开：" + target);
        return json_answer("null");
    }
    // The open, save and confirm dialogs arrive here. Both a missing answer and a queued error
    // give 422; the text tells them apart.
    auto answer = m_double->take(kind);
    if (!answer)
        return failure_answer(422, fmt::format("the test double has no answer queued for \"{}\"", kind));
    if (!answer->ok)
        return failure_answer(422, answer->error);
    return json_answer(dump_compact(answer->result));
}

} // namespace kelpa::testhost
