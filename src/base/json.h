#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

// Opaque JSON values (engine output, command arguments) keep their object keys
// sorted; records are written field by field in declaration order by JsonWriter.
using Json = nlohmann::json;

enum class AllowBom { No, Yes };

// The deepest nesting of arrays and objects the strict reader accepts: far
// above any record, body or reply of the program, and low enough that the
// recursive walks of a value (copying, comparing, writing) stay shallow.
inline constexpr size_t json_depth_limit = 512;

// A parsed document together with the objects that held a key more than once.
// Duplicates keep the last value in `value`; record readers refuse them for the
// objects they read as records, opaque values accept them.
struct JsonDocument {
    Json value;
    struct Duplicate {
        const Json::object_t* object; // the object inside `value` that held the key twice
        std::string key;
    };
    std::vector<Duplicate> duplicates;
    // Values that a repeated key replaced: kept so that no object recorded in
    // `duplicates` is freed and its address taken by another.
    std::vector<Json> replaced;

    // The first duplicate of `object` (a value inside `value`), or none.
    const Duplicate* duplicate_in(const Json& object) const;
    // The same for the value at a JSON pointer; none when nothing is there.
    const Duplicate* duplicate_at(std::string_view pointer) const;
};

// Strict parse: one JSON value, only JSON white space after it, no byte-order
// mark (unless allowed), valid UTF-8, integers kept apart from floats, and no
// nesting deeper than `max_depth`. Memory stays linear in the text.
// The error names the cause and the line and column.
Result<JsonDocument> parse_json_strict(
    std::string_view text, AllowBom allow_bom = AllowBom::No, size_t max_depth = json_depth_limit);

// The typed reads of an object's members that the record reader and the command
// arguments share; each words its own messages: `missing` for an absent required
// member, `invalid` (naming what was expected) for a value of another type.
class MemberReader {
public:
    virtual const Json* find(std::string_view key) const = 0;
    virtual std::string missing(std::string_view key) const = 0;
    virtual std::string invalid(std::string_view key, std::string_view expected) const = 0;

    Result<std::string> required_string(std::string_view key) const;
    // Absent and null both give none.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    // An array of strings; absent and null both give an empty list.
    Result<std::vector<std::string>> optional_string_list(std::string_view key) const;
    Result<uint32_t> required_u32(std::string_view key) const;
    Result<bool> required_bool(std::string_view key) const;
    // Absent and null both give none.
    Result<std::optional<bool>> optional_bool(std::string_view key) const;

protected:
    ~MemberReader() = default;
};

// Reads the members of one record object. Every failure names the key and the
// position (JSON pointer) so that a reader's message tells what was wrong where.
class RecordReader : public MemberReader {
public:
    RecordReader(const JsonDocument& document, const Json& object, std::string pointer);

    // Fails when the value is not an object or holds one of its keys twice.
    Result<void> check_object() const;

    const Json* find(std::string_view key) const override;
    std::string pointer_of(std::string_view key) const;
    RecordReader child(std::string_view key, const Json& value) const;
    RecordReader element(size_t index, const Json& value) const;
    const JsonDocument& document() const { return m_document; }

    Result<std::string> string_or(std::string_view key, std::string fallback) const;
    Result<uint64_t> required_u64(std::string_view key) const;
    Result<int64_t> required_i64(std::string_view key) const;
    Result<double> required_number(std::string_view key) const;
    // Enumeration: the word, or an object whose only key is the word with value null.
    Result<size_t> required_enum(std::string_view key, std::span<const std::string_view> words) const;

    std::string missing(std::string_view key) const override;
    std::string invalid(std::string_view key, std::string_view expected) const override;

private:
    const JsonDocument& m_document;
    const Json& m_object;
    std::string m_pointer;
};

// What a value is, for messages: "null", "true", "the number 5", "the text \"a\"", "an array"...
std::string describe_type(const Json& value);

// Reads an enumeration value: its word, or {"word": null}. Answers the index
// into `words`, or none.
std::optional<size_t> read_enum_word(const Json& value, std::span<const std::string_view> words);
std::string enum_expectation(std::span<const std::string_view> words);

// Integers that fit, telling integers from floats (1.0 is not an integer).
std::optional<uint64_t> json_to_u64(const Json& value);
std::optional<int64_t> json_to_i64(const Json& value);

enum class JsonStyle { Compact, Pretty };

// Writes JSON text straight into a string: records in declaration order, with
// pretty printing by two spaces, text as UTF-8 (only quote, backslash and control
// characters escaped), floats in their shortest round-trip form with a fraction
// part (1240.0) and null for values that are not finite.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::Pretty);

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& optional_string(const std::optional<std::string>& text);
    JsonWriter& u64(uint64_t number);
    JsonWriter& i64(int64_t number);
    JsonWriter& f64(double number);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    JsonWriter& json(const Json& value);

    const std::string& text() const& { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    void newline_indent();

    std::string m_out;
    JsonStyle m_style;
    struct Level {
        bool is_object;
        bool empty { true };
    };
    std::vector<Level> m_levels;
    bool m_after_key { false };
};

// Compact dump of an opaque value (keys sorted, UTF-8 kept, invalid UTF-8 replaced).
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

} // namespace kelpa
