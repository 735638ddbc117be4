/*
 * Checks the strict JSON reader, the helpers that turn JSON values into integers and enum
 * positions, and the writer. The reader tests cover what is refused and with which position, the
 * limit of 512 nested levels, and the record of repeated keys that is returned beside the value.
 * One test reads very deep input in a child process with limited memory, so that a crash or an
 * exhausted heap shows up as an exit status. The writer tests compare the whole output, because
 * the exact bytes are what they protect.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelpa;

namespace {

// {"a":{"a":...{"a":1}...}} with `depth` objects.
std::string nested_objects(size_t depth)
{
    std::string text;
    // One opening piece per level, closed by the same number of braces: a depth of 2 gives
    // {"a":{"a":1}}.
    for (size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    return text;
}

struct ParseCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique and made of letters, digits and underscores.
    const char* name;
    // A std::string and not a C string, because some cases contain NUL bytes and are built with an
    // explicit length.
    std::string text;
    bool ok;
    // Null when any refusal will do, whatever its message.
    const char* error_part; // part of the message when refused
};

class StrictParse : public testing::TestWithParam<ParseCase> { };

TEST_P(StrictParse, AcceptsOrRefuses)
{
    auto const& c = GetParam();
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    // The message is read only if there is one. A case that was wrongly accepted has already
    // failed on the line above.
    if (!c.ok && !parsed.ok() && c.error_part) {
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictParse,
    testing::Values(
        ParseCase { "object", R"({"a":1})", true, nullptr },
        ParseCase { "trailing_blank_lines", "{\"a\":1}\n\n \t\r\n", true, nullptr },
        ParseCase { "trailing_garbage", "{\"a\":1} x", false, "line 1" },
        ParseCase { "two_documents", "{} {}", false, nullptr },
        ParseCase { "bom", "\xEF\xBB\xBF{}", false, "byte-order mark" },
        ParseCase { "invalid_utf8_in_string", "{\"a\":\"\xFF\"}", false, nullptr },
        ParseCase { "error_position_names_the_line", "{\n  \"a\": tru\n}", false, "at line " },
        ParseCase { "empty", "", false, nullptr },
        // The library's reader stops at a NUL byte; nothing but white space may follow the value.
        ParseCase { "nul_then_junk_after_value", std::string("{\"cmd\":\"cancel_update\"}\0junk", 28), false,
            "NUL byte at line 1, column 24" },
        ParseCase { "nul_after_white_space", std::string("{}\n \0", 5), false, "NUL byte at line 2, column 2" },
        ParseCase { "nul_inside_a_string", std::string("[\"a\0b\"]", 7), false, nullptr },
        ParseCase { "arrays_at_the_depth_limit", std::string(512, '[') + std::string(512, ']'), true, nullptr },
        ParseCase { "arrays_one_level_deeper", std::string(513, '[') + std::string(513, ']'), false,
            "nesting deeper than 512 levels at line 1, column 513" },
        ParseCase { "objects_one_level_deeper", nested_objects(513), false, "nesting deeper than 512 levels" },
        ParseCase { "objects_at_the_depth_limit", nested_objects(512), true, nullptr },
        // Brackets inside strings are text, not nesting.
        ParseCase { "brackets_in_strings_do_not_count",
            std::string(511, '[') + "\"[[[\\\"{{\"" + std::string(511, ']'), true, nullptr },
        ParseCase { "deep_error_on_a_later_line", "[\n" + std::string(600, '[') + std::string(601, ']'), false,
            "nesting deeper than 512 levels at line 2, column 512" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StrictParse, RecordsDuplicatesWithTheirObjectAndKeepsTheLastValue)
{
    auto parsed = parse_json_strict(R"({"a":1,"pages":[{"lines":[{"id":"x","id":"y"}]}],"a":2})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->value["a"], 2);
    EXPECT_EQ(parsed->value["pages"][0]["lines"][0]["id"], "y");
    // Objects are addressed by their path from the root, and the empty path is the root itself.
    ASSERT_NE(parsed->duplicate_at(""), nullptr);
    EXPECT_EQ(parsed->duplicate_at("")->key, "a");
    EXPECT_NE(parsed->duplicate_at("/pages/0/lines/0"), nullptr);
    // A repeat is recorded for the object that holds it, not for the objects around it.
    EXPECT_EQ(parsed->duplicate_at("/pages/0"), nullptr);
    EXPECT_EQ(parsed->duplicate_at("/nothing/here"), nullptr);

    // An object that a repeated key replaced takes its duplicates away with it.
    auto replaced = parse_json_strict(R"({"a":{"x":1,"x":2},"a":{"y":1},"b":{"z":[{"w":0,"w":1}]}})");
    ASSERT_TRUE(replaced.ok());
    // The first "a" held "x" twice, but the second "a" took its place and has no repeats. What
    // remains for the root is the repeated "a" itself.
    EXPECT_EQ(replaced->duplicate_at("/a"), nullptr);
    EXPECT_EQ(replaced->duplicate_at("")->key, "a");
    EXPECT_EQ(replaced->duplicate_at("/b/z/0")->key, "w");
}

// A depth of a million, read under an address-space limit of 64 MiB above what
// the process already maps: the reader refuses it without running out of memory.
TEST(StrictParse, MillionLevelsAreRefusedWithinAMemoryLimit)
{
    std::string text = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // Three levels are open before the first bracket of the long text, so here the limit is passed
    // at its 510th bracket, inside a record instead of at the top.
    std::string deep_record = R"({"pages":[{"segmentation":)" + text + "}]}";
    // The memory limit applies to a whole process and could not be raised again, so it is set in a
    // child and the test runner keeps its own memory.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first number in statm is the size of the mapped address space in pages. Zero means
        // that it could not be read, and the child then exits with 3 instead of testing without a
        // proper limit.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        // 64 << 20 is 67108864 bytes. Both input strings were built before the fork, so they count
        // as already mapped and do not use up this allowance.
        rlimit limit { mapped + (64u << 20), mapped + (64u << 20) };
        // The child leaves through _exit throughout, so it does not run the exit handlers or flush
        // the output buffers copied from the test runner.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(3);
        for (auto const* input : { &text, &deep_record }) {
            auto parsed = parse_json_strict(*input);
            if (parsed.ok())
                ::_exit(1);
            if (parsed.error().find("nesting deeper than 512 levels") == std::string::npos)
                ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A reader that recursed once per level would overflow the stack and die from a signal, which
    // has no exit code to look at.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: another error (out of memory), 3: no limit set";
}

// The form of the number decides, not its value: 1.0 and 1e3 are whole but do not convert.
// 18446744073709551615 fits u64 but not i64, and one more fits neither; the document is still
// accepted and just the conversion fails.
TEST(StrictParse, TellsIntegersFromFloats)
{
    auto parsed = parse_json_strict(R"([1, 1.0, 1e3, -1, 18446744073709551615, 18446744073709551616])");
    ASSERT_TRUE(parsed.ok());
    auto const& v = parsed->value;
    EXPECT_EQ(json_to_u64(v[0]), 1u);
    EXPECT_FALSE(json_to_u64(v[1]));
    EXPECT_FALSE(json_to_u64(v[2]));
    EXPECT_FALSE(json_to_u64(v[3]));
    EXPECT_EQ(json_to_i64(v[3]), -1);
    EXPECT_EQ(json_to_u64(v[4]), 18446744073709551615ull);
    EXPECT_FALSE(json_to_i64(v[4]));
    EXPECT_FALSE(json_to_u64(v[5]));
}

TEST(EnumWords, WordOrSingleKeyObjectWithNull)
{
    // The result is the position in this list, so "bo" gives 1. Reordering the words would change
    // what callers get.
    constexpr std::array<std::string_view, 2> words { "zh", "bo" };
    struct Case {
        const char* json;
        std::optional<size_t> expected;
    } cases[] = {
        { R"("bo")", 1 }, { R"({"bo":null})", 1 }, { R"("ZH")", std::nullopt }, { R"({"bo":1})", std::nullopt },
        { R"({"bo":null,"zh":null})", std::nullopt }, { R"(["bo"])", std::nullopt }, { R"(null)", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_enum_word(Json::parse(c.json), words), c.expected) << c.json;
}

TEST(JsonWriter, PrettyRecordFormMatchesByteForByte)
{
    JsonWriter w;
    w.begin_object();
    w.key("name").string("ཀ \"q\" \\ \n");
    w.key("empty").begin_array().end_array();
    w.key("obj").begin_object().end_object();
    // A double keeps a fraction even when it is whole, so 1240 is written as 1240.0 and reads back
    // as a float.
    w.key("n").f64(1240);
    w.key("third").f64(1.0 / 3.0);
    // JSON has no way to write infinity, so the writer puts null in its place.
    w.key("inf").f64(1.0 / 0.0);
    // A line break inside a nested string stays escaped, untouched by the indent.
    w.key("nested").json(Json::parse(R"({"b":[1,{"c":null}],"a":{},"t":"x\n  y"})"));
    w.end_object();
    // The keys of the nested value come out sorted as a, b, t although its text had b first. Its
    // lines are indented from the depth where it was inserted, and empty arrays and objects stay
    // on one line.
    EXPECT_EQ(w.text(),
        "{\n"
        "  \"name\": \"ཀ \\\"q\\\" \\\\ \\n\",\n"
        "  \"empty\": [],\n"
        "  \"obj\": {},\n"
        "  \"n\": 1240.0,\n"
        "  \"third\": 0.3333333333333333,\n"
        "  \"inf\": null,\n"
        "  \"nested\": {\n"
        "    \"a\": {},\n"
        "    \"b\": [\n"
        "      1,\n"
        "      {\n"
        "        \"c\": null\n"
        "      }\n"
        "    ],\n"
        "    \"t\": \"x\\n  y\"\n"
        "  }\n"
        "}");
}

TEST(JsonWriter, CompactHasNoSpaces)
{
    JsonWriter w(JsonStyle::Compact);
    // The caller never writes a comma: the writer adds it before a second key or element, as
    // before "x" once the object is closed.
    w.begin_array().begin_object().key("a").u64(1).key("b").null().end_object().string("x").end_array();
    EXPECT_EQ(w.text(), R"([{"a":1,"b":null},"x"])");
}

} // namespace
