/*
 * Parses JSON text into a tree that remembers repeated keys, reads typed members out of that tree
 * with messages that name the place, and writes JSON text. Parsing feeds the library's events to a
 * handler that keeps the open containers on a stack and hangs each one into its parent when it
 * closes. Record readers hold references to the document and to one value in it, so both must
 * outlive them, and their duplicate check is a separate call to make before members are read. The
 * writer has its own stack of levels, which decides commas and line breaks, so each begin call
 * needs its matching end.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelpa {

namespace {

// JSON pointers separate keys by "/" and escape with "~", so both must be replaced in a key:
// `a/b~c` becomes `a~1b~0c`. A single pass over the input never escapes the "~" it has just
// written.
std::string escape_pointer_token(std::string_view token)
{
    std::string out;
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Builds the DOM while remembering objects that received a key twice. Only the
// containers still open are on the stack, each with its value and, for an
// object, the key its next member goes under: memory stays linear in the text,
// and nesting deeper than the limit stops the parse.
class StrictSax {
public:
    StrictSax(JsonDocument& document, size_t max_depth)
        : m_document(document)
        , m_max_depth(max_depth)
    {
    }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& k)
    {
        // Earlier members are already in the frame's value, because a container joins its parent
        // on closing, before the next key arrives. The address noted is that of the map on the
        // heap, which stays the same when the value is moved into its parent or the document is
        // moved; the maps in a copied document lie at other addresses.
        auto& frame = m_stack.back();
        if (frame.value.contains(k))
            m_document.duplicates.push_back({ frame.value.get_ptr<const Json::object_t*>(), k });
        frame.pending_key = std::move(k);
        return true;
    }
    bool end_object() { return finish(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return finish(); }

    bool parse_error(std::size_t, const std::string&, const Json::exception& ex)
    {
        m_error = ex.what();
        return false;
    }

    const std::string& parse_error_text() const { return m_error; }
    bool too_deep() const { return m_too_deep; }

private:
    struct Frame {
        Json value;
        std::string pending_key {};
    };

    bool open(Json container)
    {
        // The stack holds the containers already open: with a limit of 2, the third bracket of
        // `[[[` finds two frames and stops the parse before anything is pushed.
        if (m_stack.size() >= m_max_depth) {
            m_too_deep = true;
            return false;
        }
        m_stack.push_back(Frame { std::move(container) });
        return true;
    }

    bool put(Json v)
    {
        if (m_stack.empty()) {
            m_document.value = std::move(v);
            return true;
        }
        auto& parent = m_stack.back();
        if (parent.value.is_object()) {
            auto& slot = parent.value[parent.pending_key];
            // A first occurrence finds the null that the lookup has just inserted. In
            // `{"a":{"b":1,"b":2},"a":3}` the slot holds the inner object that `duplicates` points
            // at, so it is moved aside before 3 takes its place. A replaced null needs no keeping,
            // as it owns no object.
            if (!slot.is_null())
                m_document.replaced.push_back(std::move(slot)); // a repeated key keeps its last value
            slot = std::move(v);
        } else {
            parent.value.push_back(std::move(v));
        }
        return true;
    }

    bool finish()
    {
        // The value is taken out and its frame popped before `put`, which then sees the parent on
        // top, or an empty stack when the root has closed.
        Json v = std::move(m_stack.back().value);
        m_stack.pop_back();
        return put(std::move(v));
    }

    JsonDocument& m_document;
    size_t m_max_depth;
    std::vector<Frame> m_stack;
    std::string m_error;
    bool m_too_deep { false };
};

// Line and column (both from 1, the column in bytes) of a byte offset.
std::string position_text(std::string_view text, size_t offset)
{
    auto before = text.substr(0, offset);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    auto line_start = before.rfind('\n');
    size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("line {}, column {}", line, column);
}

// The offset of the bracket that opens a container deeper than `max_depth`
// (brackets inside strings do not count); the end of the text when none does.
size_t deep_bracket_offset(std::string_view text, size_t max_depth)
{
    // Called once the parser has refused the depth, so the text up to that bracket is well formed
    // and plain counting finds the same one: with a limit of 2, `[["]",[` stops at offset 6, the
    // bracket in the string being skipped.
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The byte after a backslash is stepped over, so that an escaped quote does not end
            // the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

} // namespace

std::string describe_type(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "the number " + v.dump();
    case Json::value_t::string:
        // The replacing handler keeps a message about text with invalid UTF-8 from throwing; the
        // library's default handler would.
        return "the text " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

const JsonDocument::Duplicate* JsonDocument::duplicate_in(const Json& object) const
{
    // Objects are matched by address, not by content: an equal copy of an object from the document
    // finds nothing, and a value that is not an object has no address to match.
    auto const* identity = object.get_ptr<const Json::object_t*>();
    if (!identity)
        return nullptr;
    for (auto const& d : duplicates) {
        if (d.object == identity)
            return &d;
    }
    return nullptr;
}

const JsonDocument::Duplicate* JsonDocument::duplicate_at(std::string_view pointer) const
{
    try {
        // A malformed pointer, such as one that does not begin with "/", makes the constructor
        // throw; the catch turns that into the same answer as a place that does not exist.
        Json::json_pointer at { std::string(pointer) };
        if (!value.contains(at))
            return nullptr;
        return duplicate_in(value.at(at));
    } catch (std::exception const&) {
        return nullptr;
    }
}

Result<JsonDocument> parse_json_strict(std::string_view text, AllowBom allow_bom, size_t max_depth)
{
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB
        && static_cast<unsigned char>(text[2]) == 0xBF) {
        if (allow_bom == AllowBom::No)
            return fail("expected a JSON value at line 1 column 1, found a byte-order mark");
        // Positions worked out below count from after the mark, so the first character behind it
        // is column 1.
        text.remove_prefix(3);
    }
    JsonDocument document;
    StrictSax sax(document, max_depth);
    bool parsed = false;
    try {
        // The last two arguments refuse further text after the value and refuse comments.
        parsed = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false);
    } catch (std::exception const& e) {
        return fail(e.what());
    }
    if (!parsed) {
        // Tested before the error text, which stays empty when the handler itself stops the parse:
        // the library reports only the errors it finds.
        if (sax.too_deep()) {
            return fail(fmt::format("nesting deeper than {} levels at {}", max_depth,
                position_text(text, deep_bracket_offset(text, max_depth))));
        }
        std::string const& raw = sax.parse_error_text();
        return fail(raw.empty() ? std::string("invalid JSON") : raw);
    }
    // The library's reader takes a NUL byte for the end of the input: a value
    // that parsed whole and still has one after it was followed by more bytes.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        // A raw NUL inside a string already fails the parse, so the first one found here lies
        // behind the value.
        return fail(fmt::format(
            "unexpected NUL byte at {} after the JSON value; only white space may follow it", position_text(text, nul)));
    }
    return document;
}

RecordReader::RecordReader(const JsonDocument& document, const Json& object, std::string pointer)
    : m_document(document)
    , m_object(object)
    , m_pointer(std::move(pointer))
{
}

Result<void> RecordReader::check_object() const
{
    if (!m_object.is_object())
        return fail(fmt::format("expected an object at {}, found {}", m_pointer.empty() ? "/" : m_pointer, describe_type(m_object)));
    // Looks at this object alone; a repeated key in a nested object passes here and is found only
    // when that object gets a check of its own.
    if (auto const* dup = m_document.duplicate_in(m_object))
        return fail(fmt::format("duplicate key `{}` at {}", dup->key, m_pointer.empty() ? "/" : m_pointer));
    return {};
}

const Json* RecordReader::find(std::string_view key) const
{
    // On a value that is not an object the library's lookup also ends at `end()`, so without
    // `check_object` first such a value would be reported as a missing field. The pointer returned
    // leads into the document and lives no longer than it.
    auto it = m_object.find(key);
    if (it == m_object.end())
        return nullptr;
    return &*it;
}

std::string RecordReader::pointer_of(std::string_view key) const { return m_pointer + "/" + escape_pointer_token(key); }

RecordReader RecordReader::child(std::string_view key, const Json& value) const
{
    // Nothing is checked here: the new reader needs its own `check_object` before its members are
    // read. It keeps a reference to `value`, so pass the member itself, not a temporary copy.
    return RecordReader(m_document, value, pointer_of(key));
}

RecordReader RecordReader::element(size_t index, const Json& value) const
{
    return RecordReader(m_document, value, m_pointer + "/" + std::to_string(index));
}

std::string RecordReader::missing(std::string_view key) const
{
    // Names the position of the enclosing object, since an absent member has none; `invalid` names
    // the position of the member itself.
    return fmt::format("missing field `{}` at {}", key, m_pointer.empty() ? "/" : m_pointer);
}

std::string RecordReader::invalid(std::string_view key, std::string_view expected) const
{
    auto const* v = find(key);
    return fmt::format("invalid value for `{}` at {}: expected {}, found {}", key, pointer_of(key), expected,
        v ? describe_type(*v) : std::string("nothing"));
}

Result<std::string> MemberReader::required_string(std::string_view key) const
{
    // The lookup and both messages are virtual, so a failure here is worded by the derived reader
    // while the type rules stay shared.
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    if (!v->is_string())
        return fail(invalid(key, "a string"));
    return v->get<std::string>();
}

Result<std::string> RecordReader::string_or(std::string_view key, std::string fallback) const
{
    auto const* v = find(key);
    if (!v)
        return fallback;
    // The fallback stands in for an absent member only; an explicit null is refused, unlike in
    // `optional_string`.
    if (!v->is_string())
        return fail(invalid(key, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> MemberReader::optional_string(std::string_view key) const
{
    auto const* v = find(key);
    if (!v || v->is_null())
        return std::optional<std::string> {};
    if (!v->is_string())
        return fail(invalid(key, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> MemberReader::optional_string_list(std::string_view key) const
{
    auto const* v = find(key);
    std::vector<std::string> list;
    if (!v || v->is_null())
        return list;
    if (!v->is_array())
        return fail(invalid(key, "an array of strings"));
    list.reserve(v->size());
    // One element of another type fails the whole list, and the message describes the array rather
    // than that element.
    for (auto const& element : *v) {
        if (!element.is_string())
            return fail(invalid(key, "an array of strings"));
        list.push_back(element.get<std::string>());
    }
    return list;
}

Result<uint32_t> MemberReader::required_u32(std::string_view key) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    auto n = json_to_u64(*v);
    // The value is read at 64 bits and compared before narrowing, so 4294967296 is refused instead
    // of wrapping to 0.
    if (!n || *n > std::numeric_limits<uint32_t>::max())
        return fail(invalid(key, "an integer from 0 to 4294967295"));
    return static_cast<uint32_t>(*n);
}

Result<uint64_t> RecordReader::required_u64(std::string_view key) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    auto n = json_to_u64(*v);
    if (!n)
        return fail(invalid(key, "a non-negative integer"));
    return *n;
}

Result<int64_t> RecordReader::required_i64(std::string_view key) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    auto n = json_to_i64(*v);
    if (!n)
        return fail(invalid(key, "a signed 64-bit integer"));
    return *n;
}

Result<double> RecordReader::required_number(std::string_view key) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    // Integers count as numbers too, so 5 reads as 5.0; beyond 2^53 the conversion may round.
    if (!v->is_number())
        return fail(invalid(key, "a number"));
    return v->get<double>();
}

Result<bool> MemberReader::required_bool(std::string_view key) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    if (!v->is_boolean())
        return fail(invalid(key, "true or false"));
    return v->get<bool>();
}

Result<std::optional<bool>> MemberReader::optional_bool(std::string_view key) const
{
    auto const* v = find(key);
    if (!v || v->is_null())
        return std::optional<bool> {};
    if (!v->is_boolean())
        return fail(invalid(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

Result<size_t> RecordReader::required_enum(std::string_view key, std::span<const std::string_view> words) const
{
    auto const* v = find(key);
    if (!v)
        return fail(missing(key));
    auto index = read_enum_word(*v, words);
    if (!index)
        return fail(invalid(key, enum_expectation(words)));
    return *index;
}

std::optional<size_t> read_enum_word(const Json& value, std::span<const std::string_view> words)
{
    std::string const* word = nullptr;
    if (value.is_string()) {
        // Both forms yield a pointer into `value`, so nothing is copied. The key belongs to the
        // object, not to the temporary iterator, and stays valid after this statement. An object
        // with a second key, or with a value other than null, names no word.
        word = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = &value.begin().key();
    }
    if (!word)
        return std::nullopt;
    // Letters must match exactly, and the answer is the position in `words`: with the words `a`
    // and `b`, both "b" and {"b": null} give 1. Reordering a caller's list therefore changes what
    // its indexes mean.
    for (size_t i = 0; i < words.size(); ++i) {
        if (*word == words[i])
            return i;
    }
    return std::nullopt;
}

std::string enum_expectation(std::span<const std::string_view> words)
{
    std::string out = "one of ";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            out += ", ";
        out += "`";
        out += words[i];
        out += "`";
    }
    return out;
}

std::optional<uint64_t> json_to_u64(const Json& value)
{
    // The parser stores integers without a minus sign as unsigned and the others as signed, so the
    // second branch serves `-0`, which gives 0, and signed values built in code. An integer too
    // large for 64 bits was parsed as a float and is refused, as 1.0 is.
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<int64_t>();
        if (n < 0)
            return std::nullopt;
        return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<int64_t> json_to_i64(const Json& value)
{
    // Unsigned must be tested first, because `is_number_integer` is true for unsigned values as
    // well: 18446744073709551615 would otherwise reach the signed read and come out as -1.
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

namespace {

// The value's JSON text appended to `out`, compact, or pretty by two spaces
// as if it began `indent` spaces in. A line break in JSON text is always one
// between members or elements (inside strings it is escaped), so every one
// of them takes the indent.
void serialize_into(std::string& out, const Json& value, bool pretty, size_t indent)
{
    std::string text = value.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
    if (!pretty || indent == 0) {
        out += text;
        return;
    }
    size_t start = 0;
    // Each piece is copied with its line break, then the indent is added. {"a": 1} at indent 4
    // puts the member 2 + 4 = 6 spaces in and the closing brace 4, in line with the level it was
    // opened on. The first line gets none, as it continues the current one.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.append(text, start, end + 1 - start);
        out.append(indent, ' ');
        start = end + 1;
    }
    out.append(text, start);
}

} // namespace

JsonWriter::JsonWriter(JsonStyle style)
    : m_style(style)
{
}

void JsonWriter::newline_indent()
{
    if (m_style != JsonStyle::Pretty)
        return;
    m_out += '\n';
    // The depth is the number of open levels at the time of the call, so callers push or pop
    // before it according to where the next token belongs.
    m_out.append(m_levels.size() * 2, ' ');
}

void JsonWriter::before_value()
{
    // A value right after its key continues that line: `key` has already written the comma and the
    // indent for the pair. The flag is cleared so that the next key or element is separated again.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // The root value has no siblings and no level, so it gets neither comma nor line break.
    if (m_levels.empty())
        return;
    auto& level = m_levels.back();
    if (!level.empty)
        m_out += ',';
    level.empty = false;
    newline_indent();
}

JsonWriter& JsonWriter::begin_object()
{
    // Must run before the push, because the comma and the indent belong to the level around the
    // new object.
    before_value();
    m_out += '{';
    m_levels.push_back({ true });
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    // The state is saved and the level popped before the line break, so the closing brace lines up
    // with the parent's indent. An empty object stays `{}` on one line. Needs an open level, as
    // `end_array` does.
    bool empty = m_levels.back().empty;
    m_levels.pop_back();
    if (!empty)
        newline_indent();
    m_out += '}';
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    before_value();
    m_out += '[';
    m_levels.push_back({ false });
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    bool empty = m_levels.back().empty;
    m_levels.pop_back();
    if (!empty)
        newline_indent();
    m_out += ']';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    before_value();
    // The name goes through the library's string dump, which adds the quotes and escapes; invalid
    // UTF-8 is replaced instead of throwing.
    serialize_into(m_out, Json(std::string(name)), false, 0);
    m_out += m_style == JsonStyle::Pretty ? ": " : ":";
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text)
{
    before_value();
    serialize_into(m_out, Json(std::string(text)), false, 0);
    return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text)
{
    if (text)
        return string(*text);
    return null();
}

JsonWriter& JsonWriter::u64(uint64_t number)
{
    before_value();
    m_out += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::i64(int64_t number)
{
    before_value();
    m_out += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::f64(double number)
{
    before_value();
    // JSON has no spelling for infinity or NaN, so they become null and the member keeps its
    // place.
    if (!std::isfinite(number)) {
        m_out += "null";
        return *this;
    }
    serialize_into(m_out, Json(number), false, 0);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value)
{
    before_value();
    m_out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::json(const Json& value)
{
    before_value();
    // In pretty style the value's own line breaks are shifted to the current depth: with two
    // levels open, its continuation lines start 4 spaces further in.
    serialize_into(m_out, value, m_style == JsonStyle::Pretty, m_levels.size() * 2);
    return *this;
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

} // namespace kelpa
