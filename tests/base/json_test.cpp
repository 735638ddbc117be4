#include "base/json.h"

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part; // part of the message when refused
};

class StrictParse : public testing::TestWithParam<ParseCase> { };

TEST_P(StrictParse, AcceptsOrRefuses)
{
    auto const& c = GetParam();
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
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
        ParseCase { "empty", "", false, nullptr }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StrictParse, RecordsDuplicatesWithTheirObjectAndKeepsTheLastValue)
{
    auto parsed = parse_json_strict(R"({"a":1,"pages":[{"lines":[{"id":"x","id":"y"}]}],"a":2})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->value["a"], 2);
    EXPECT_EQ(parsed->value["pages"][0]["lines"][0]["id"], "y");
    ASSERT_NE(parsed->duplicate_in(""), nullptr);
    EXPECT_EQ(parsed->duplicate_in("")->key, "a");
    EXPECT_NE(parsed->duplicate_in("/pages/0/lines/0"), nullptr);
    EXPECT_EQ(parsed->duplicate_in("/pages/0"), nullptr);
}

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
    w.key("n").f64(1240);
    w.key("third").f64(1.0 / 3.0);
    w.key("inf").f64(1.0 / 0.0);
    w.key("nested").json(Json::parse(R"({"b":[1,{"c":null}],"a":{}})"));
    w.end_object();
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
        "    ]\n"
        "  }\n"
        "}");
}

TEST(JsonWriter, CompactHasNoSpaces)
{
    JsonWriter w(JsonStyle::Compact);
    w.begin_array().begin_object().key("a").u64(1).key("b").null().end_object().string("x").end_array();
    EXPECT_EQ(w.text(), R"([{"a":1,"b":null},"x"])");
}

} // namespace
