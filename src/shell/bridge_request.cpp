/*
 * Turns one JSON text from the page into a typed request, and builds the script that carries an
 * event the other way. parse_bridge_request checks that the text is an object, finds its "kind" in
 * the readers table and hands the fields to the matching function. Those functions pull their
 * values through Fields, and the first failure ends the read. The resulting request owns its data,
 * since the parsed document is gone once the function returns.
 */
#include "shell/bridge_request.h"

#include <fmt/format.h>

#include <array>

namespace kelpa {

namespace {

// Every refusal in this code passes through here, so the page sees the same opening words followed
// by the detail.
std::string invalid(std::string_view detail)
{
    return fmt::format("无效的请求：{}", detail);
}

// Reads the fields of one request object; every failure names the field.
class Fields {
public:
    // Keeps a reference to the object, so the parsed document must outlive the reader. The prefix
    // is the path put before field names in errors: empty at the top, "options." one level down.
    Fields(const Json& object, std::string prefix)
        : m_object(object)
        , m_prefix(std::move(prefix))
    {
    }

    // Treats a null value like a missing key, so required_string reports null as a missing field
    // and the optional readers accept it. Callers check that the value is an object before they
    // wrap it in Fields.
    const Json* find(std::string_view key) const
    {
        auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    Result<std::string> required_string(std::string_view key) const
    {
        auto const* value = find(key);
        if (!value)
            return fail(invalid(fmt::format("缺少字段 {}{}", m_prefix, key)));
        if (!value->is_string())
            return fail(invalid(fmt::format("字段 {}{} 应为文本", m_prefix, key)));
        return value->get<std::string>();
    }

    // Absence is fine here, but a present value of another type is still an error and is not
    // dropped silently.
    Result<std::optional<std::string>> optional_string(std::string_view key) const
    {
        auto const* value = find(key);
        if (!value)
            return std::optional<std::string>();
        if (!value->is_string())
            return fail(invalid(fmt::format("字段 {}{} 应为文本", m_prefix, key)));
        return std::optional<std::string>(value->get<std::string>());
    }

    // Cannot tell an absent field from false; both give false.
    Result<bool> optional_bool(std::string_view key) const
    {
        auto const* value = find(key);
        if (!value)
            return false;
        if (!value->is_boolean())
            return fail(invalid(fmt::format("字段 {}{} 应为 true 或 false", m_prefix, key)));
        return value->get<bool>();
    }

    // A missing list gives an empty vector, while one bad entry fails the whole list.
    Result<std::vector<DialogFilter>> filters(std::string_view key) const
    {
        std::vector<DialogFilter> filters;
        auto const* value = find(key);
        if (!value)
            return filters;
        auto const field = fmt::format("{}{}", m_prefix, key);
        if (!value->is_array())
            return fail(invalid(fmt::format("字段 {} 应为列表", field)));
        for (size_t i = 0; i < value->size(); ++i) {
            auto const& item = (*value)[i];
            if (!item.is_object())
                return fail(invalid(fmt::format("字段 {}[{}] 应为对象", field, i)));
            // The nested prefix makes errors point at the exact entry: a second filter without a
            // name inside "options" is reported as options.filters[1].name.
            Fields filter(item, fmt::format("{}[{}].", field, i));
            DialogFilter entry;
            entry.name = TRY(filter.required_string("name"));
            // The extensions list is required, but an empty one is accepted and gives a filter
            // without extensions.
            auto const* extensions = filter.find("extensions");
            if (!extensions || !extensions->is_array())
                return fail(invalid(fmt::format("字段 {}[{}].extensions 应为文本列表", field, i)));
            for (auto const& extension : *extensions) {
                if (!extension.is_string())
                    return fail(invalid(fmt::format("字段 {}[{}].extensions 应为文本列表", field, i)));
                entry.extensions.push_back(extension.get<std::string>());
            }
            filters.push_back(std::move(entry));
        }
        return filters;
    }

    // The returned reader refers to the nested value inside the same document, so it has the same
    // lifetime limit as its parent.
    Result<Fields> object(std::string_view key) const
    {
        auto const* value = find(key);
        if (!value)
            return fail(invalid(fmt::format("缺少字段 {}{}", m_prefix, key)));
        if (!value->is_object())
            return fail(invalid(fmt::format("字段 {}{} 应为对象", m_prefix, key)));
        return Fields(*value, fmt::format("{}{}.", m_prefix, key));
    }

private:
    const Json& m_object;
    std::string m_prefix;
};

Result<BridgeRequest> read_invoke(const Fields& fields)
{
    InvokeRequest request;
    request.command = TRY(fields.required_string("cmd"));
    auto const* args = fields.find("args");
    if (!args)
        return fail(invalid("缺少字段 args"));
    if (!args->is_object())
        return fail(invalid("字段 args 应为对象"));
    // Copies the arguments out of the document, which does not live as long as the request.
    request.args = *args;
    return BridgeRequest(std::move(request));
}

Result<BridgeRequest> read_open_dialog(const Fields& fields)
{
    // The dialog settings sit in a nested "options" object, which must be present even when it is
    // empty.
    auto options = TRY(fields.object("options"));
    OpenDialogRequest request;
    request.multiple = TRY(options.optional_bool("multiple"));
    request.directory = TRY(options.optional_bool("directory"));
    request.filters = TRY(options.filters("filters"));
    request.default_path = TRY(options.optional_string("defaultPath"));
    request.title = TRY(options.optional_string("title"));
    return BridgeRequest(std::move(request));
}

Result<BridgeRequest> read_save_dialog(const Fields& fields)
{
    auto options = TRY(fields.object("options"));
    SaveDialogRequest request;
    request.filters = TRY(options.filters("filters"));
    request.default_path = TRY(options.optional_string("defaultPath"));
    request.title = TRY(options.optional_string("title"));
    return BridgeRequest(std::move(request));
}

Result<BridgeRequest> read_message(const Fields& fields)
{
    MessageRequest request;
    request.message = TRY(fields.required_string("message"));
    request.title = TRY(fields.optional_string("title"));
    auto level = TRY(fields.optional_string("level"));
    // A missing or null level counts as "info". Any other word is refused, and the comparison is
    // case-sensitive.
    if (!level || *level == "info")
        request.level = MessageLevel::Info;
    else if (*level == "warning")
        request.level = MessageLevel::Warning;
    else if (*level == "error")
        request.level = MessageLevel::Error;
    else
        return fail(invalid("字段 level 应为 \"info\"、\"warning\" 或 \"error\""));
    return BridgeRequest(std::move(request));
}

Result<BridgeRequest> read_confirm(const Fields& fields)
{
    ConfirmRequest request;
    request.message = TRY(fields.required_string("message"));
    request.title = TRY(fields.optional_string("title"));
    return BridgeRequest(std::move(request));
}

Result<BridgeRequest> read_clipboard_write(const Fields& fields)
{
    return BridgeRequest(ClipboardWriteRequest { TRY(fields.required_string("text")) });
}

Result<BridgeRequest> read_open(const Fields& fields)
{
    return BridgeRequest(OpenRequest { TRY(fields.required_string("target")) });
}

// Needs no fields, but takes them so that its signature fits the readers table.
Result<BridgeRequest> read_take_opened_files(const Fields&)
{
    return BridgeRequest(TakeOpenedFilesRequest {});
}

struct Reader {
    std::string_view kind;
    Result<BridgeRequest> (*read)(const Fields&);
};

// A new kind needs an entry here, a larger array size, and its request type among the alternatives
// of BridgeRequest.
constexpr std::array<Reader, 8> readers { {
    { "invoke", read_invoke },
    { "dialog.open", read_open_dialog },
    { "dialog.save", read_save_dialog },
    { "dialog.message", read_message },
    { "dialog.confirm", read_confirm },
    { "clipboard.writeText", read_clipboard_write },
    { "opener.open", read_open },
    { "files.takeOpened", read_take_opened_files },
} };

} // namespace

Result<BridgeRequest> parse_bridge_request(std::string_view text)
{
    auto document = parse_json_strict(text);
    if (!document)
        return fail(invalid(document.error()));
    const Json& value = document->value;
    if (!value.is_object())
        return fail(invalid("请求应为 JSON 对象"));
    // The fields borrow from the document above, which stays alive until the chosen reader has
    // returned.
    Fields fields(value, "");
    auto kind = TRY(fields.required_string("kind"));
    for (auto const& reader : readers) {
        if (reader.kind == kind)
            return reader.read(fields);
    }
    // The unknown kind is written as a JSON string, so quotes and control characters in it appear
    // escaped in the message.
    return fail(invalid(fmt::format("未知的请求类型 {}", dump_compact(Json(kind)))));
}

// Both arguments end up as JSON literals in the script: the name "files-opened" with the payload
// [1] gives the call window.__kelpaEvent("files-opened", [1]).
std::string event_script(std::string_view name, const Json& payload)
{
    // The page defines the entry point before it draws anything; the guard keeps
    // an event that arrives earlier from raising an error in the page.
    return fmt::format("typeof window.__kelpaEvent === \"function\" && window.__kelpaEvent({}, {});",
        dump_compact(Json(std::string(name))), dump_compact(payload));
}

} // namespace kelpa
