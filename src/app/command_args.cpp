/*
 * Looks up named values in a command's JSON arguments and words the errors for missing or
 * unsuitable ones. Lookups go through find, and the message builders put the prefix before the
 * key. A nested record becomes another CommandArgs with the same command name and a longer prefix,
 * so the same readers work at each depth and errors still give the full key.
 */
#include "app/app_internal.h"

#include <fmt/format.h>

namespace kelpa {

namespace {

// Names only the kind of value, so the content of an argument does not end up in the error text.
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a number with a fraction";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

} // namespace

CommandArgs::CommandArgs(std::string command, Json object, std::string prefix)
    : m_command(std::move(command))
    , m_object(std::move(object))
    , m_prefix(std::move(prefix))
{
}

// An absent key gives nullptr, but a key set to null gives a pointer to a null value. The pointer
// leads into m_object, so it must not outlive this object.
const Json* CommandArgs::find(std::string_view key) const
{
    if (!m_object.is_object())
        return nullptr;
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
}

std::string CommandArgs::key_name(std::string_view key) const { return m_prefix + std::string(key); }

std::string CommandArgs::missing(std::string_view key) const
{
    return fmt::format("command `{}` is missing the required key `{}`", m_command, key_name(key));
}

std::string CommandArgs::invalid(std::string_view key, std::string_view expected) const
{
    auto const* v = find(key);
    return fmt::format("invalid value for key `{}` of command `{}`: expected {}, found {}", key_name(key), m_command,
        expected, v ? describe(*v) : std::string("nothing"));
}

std::string CommandArgs::unreadable(std::string_view key, std::string_view reason) const
{
    return fmt::format("invalid value for key `{}` of command `{}`: {}", key_name(key), m_command, reason);
}

Result<std::optional<uint64_t>> CommandArgs::optional_u64(std::string_view key) const
{
    auto const* v = find(key);
    // Absent and null mean the same here: success with an empty optional.
    if (!v || v->is_null())
        return std::optional<uint64_t>();
    auto n = json_to_u64(*v);
    if (!n)
        return fail(invalid(key, "a non-negative integer or null"));
    return std::optional<uint64_t>(*n);
}

// Callers cannot tell an absent key from an explicit null; use find where that matters.
Json CommandArgs::any_value(std::string_view key) const
{
    auto const* v = find(key);
    return v ? *v : Json();
}

Result<CommandArgs> CommandArgs::record(std::string_view key, std::initializer_list<std::string_view> fields) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    // Reading "id" from the record "args" reports errors for the key `args.id`.
    auto nested_prefix = key_name(key) + ".";
    if (v->is_object())
        return CommandArgs(m_command, *v, std::move(nested_prefix));
    // A record may also come as the list of its fields in declaration order.
    if (v->is_array() && v->size() == fields.size()) {
        // Position decides the name: with the fields id, format and path, the list ["7", "f",
        // "/a"] becomes id "7", format "f" and path "/a". Changing the order of the fields at a
        // call site changes what such lists mean.
        Json object = Json::object();
        size_t i = 0;
        for (auto field : fields)
            object[std::string(field)] = (*v)[i++];
        return CommandArgs(m_command, std::move(object), std::move(nested_prefix));
    }
    return fail(invalid(key, fmt::format("an object or an array of {} values", fields.size())));
}

} // namespace kelpa
