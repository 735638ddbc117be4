/*
 * Checks the line protocol spoken with the OCR engine, in which each request and each reply is one
 * JSON object on a line. Requests are compared byte for byte with the expected line. For replies,
 * judge_reply takes a line and the id that was asked for and gives either the result or a
 * SidecarError. The line has to parse and have the right shape first, then the id has to match,
 * and only then does the ok flag choose between result and engine error. The last tests carry a
 * reply on into a job record and fix the wording of the error texts.
 */
#include "sidecar/protocol.h"

#include "jobs/job_record.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelpa {
namespace {

using Kind = SidecarError::Kind;

// line is the complete expected output, with its closing line feed.
struct EncodeCase {
    std::string name;
    uint64_t id;
    std::string method;
    Json params;
    std::string line;
};

TEST(EncodeRequest, WritesOneCompactLineWithSortedKeys)
{
    // Keys are sorted by their bytes at every depth, also in objects inside arrays: "B" (0x42)
    // comes before "a" (0x61), and "é" (first byte 0xC3) comes last. Null parameters are still
    // written out. The largest id must appear with all its digits, which a detour through a double
    // would lose.
    std::vector<EncodeCase> cases {
        { "ping", 7, "ping", nullptr, "{\"id\":7,\"method\":\"ping\",\"params\":null}\n" },
        { "nested objects sorted", 1, "m", Json::parse(R"({"b":1,"a":{"z":true,"y":[{"d":1,"c":2}]}})"),
            "{\"id\":1,\"method\":\"m\",\"params\":{\"a\":{\"y\":[{\"c\":2,\"d\":1}],\"z\":true},\"b\":1}}\n" },
        { "byte order of keys", 2, "m", Json { { "é", 1 }, { "a", 2 }, { "B", 3 } },
            "{\"id\":2,\"method\":\"m\",\"params\":{\"B\":3,\"a\":2,\"é\":1}}\n" },
        { "plain UTF-8, escapes only where needed", 3, "ocr.page",
            Json { { "image", "/tmp/བོད/\"x\"\\y\n\x01" } },
            "{\"id\":3,\"method\":\"ocr.page\",\"params\":{\"image\":\"/tmp/བོད/\\\"x\\\"\\\\y\\n\\u0001\"}}\n" },
        { "largest id", UINT64_MAX, "m", Json::array(), "{\"id\":18446744073709551615,\"method\":\"m\",\"params\":[]}\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_request(c.id, c.method, c.params), c.line);
        // For valid UTF-8 the two forms must give the same bytes; they differ only in how they
        // treat broken text.
        auto checked = encode_request_checked(c.id, c.method, c.params);
        ASSERT_TRUE(checked.ok());
        EXPECT_EQ(checked.value(), c.line);
    }
}

TEST(EncodeRequest, TextThatIsNotUtf8IsRefusedByTheCheckedForm)
{
    // The byte 0xFF never occurs in UTF-8, but a file name on Linux may contain it.
    Json params { { "input", std::string("/tmp/a\xff.pdf") } };
    auto checked = encode_request_checked(1, "rasterize.info", params);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind, Kind::Protocol);
    EXPECT_NE(checked.error().detail.find("UTF-8"), std::string::npos) << checked.error().detail;

    // The method name is checked as well as the parameters: 0xC3 opens a two-byte character whose
    // second byte is absent.
    EXPECT_FALSE(encode_request_checked(1, "bad\xc3", nullptr).ok());
    // The unchecked form puts U+FFFD (EF BF BD) in place of the bad byte. The line stays valid,
    // but the path in it now names a different file, which is why the checked form refuses
    // instead.
    EXPECT_EQ(encode_request(1, "m", params), "{\"id\":1,\"method\":\"m\",\"params\":{\"input\":\"/tmp/a\xEF\xBF\xBD.pdf\"}}\n");
}

// A filled result means the reply must succeed. Json(nullptr) is a filled result whose value is
// null, while std::nullopt means that failure is expected and the fields after it apply.
struct JudgeCase {
    std::string name;
    std::string line;
    uint64_t expected_id;
    // Success: the result. Failure: the kind and the code/message or detail.
    std::optional<Json> result;
    Kind kind { Kind::Protocol };
    std::string code {};
    std::string message {};
    std::string detail {};
};

TEST(JudgeReply, Table)
{
    std::string const unknown_message = "引擎返回了失败但没有错误信息";
    // Unknown keys may appear and even repeat, but id, ok, result and error may each appear once.
    // The error's shape is checked even beside ok true. An id must be written as a whole number
    // from 0 to 2^64 - 1, so 3.0 is refused. The line with a zero byte gives its length, 28,
    // because the string would otherwise end after 18 bytes and be a valid reply. 496 arrays plus
    // the reply object make 497 levels, one too many; the million levels would exhaust the stack
    // of a parser that recursed without a limit.
    std::vector<JudgeCase> cases {
        // Success
        { "ok without result is null", "{\"id\":3,\"ok\":true}\n", 3, Json(nullptr) },
        { "result passed whole", "{\"id\":3,\"ok\":true,\"result\":{\"pages\":[1,2]}}\n", 3, Json::parse(R"({"pages":[1,2]})") },
        { "explicit null result", "{\"id\":3,\"ok\":true,\"result\":null}\n", 3, Json(nullptr) },
        { "error beside ok true is ignored", "{\"id\":3,\"ok\":true,\"result\":1,\"error\":{\"code\":\"E\",\"message\":\"m\"}}\n", 3, Json(1) },
        { "unknown key with an array", "{\"id\":3,\"ok\":true,\"extra\":[1,2]}\n", 3, Json(nullptr) },
        { "unknown key repeated", "{\"id\":3,\"ok\":true,\"x\":1,\"x\":2}\n", 3, Json(nullptr) },
        { "repeated key inside result", "{\"id\":3,\"ok\":true,\"result\":{\"a\":1,\"a\":2}}\n", 3, Json::parse(R"({"a":2})") },
        { "white space around, carriage return", " \t{\"id\":3,\"ok\":true} \r\n", 3, Json(nullptr) },
        { "no line feed", "{\"id\":3,\"ok\":true}", 3, Json(nullptr) },
        { "largest id", "{\"id\":18446744073709551615,\"ok\":true}\n", UINT64_MAX, Json(nullptr) },

        // Engine errors
        { "ok false without error", "{\"id\":3,\"ok\":false}\n", 3, std::nullopt, Kind::Engine, "UNKNOWN", unknown_message },
        { "ok false with error null", "{\"id\":3,\"ok\":false,\"error\":null}\n", 3, std::nullopt, Kind::Engine, "UNKNOWN", unknown_message },
        { "engine error", "{\"id\":3,\"ok\":false,\"error\":{\"code\":\"CANCELLED\",\"message\":\"已取消\",\"extra\":1}}\n", 3,
            std::nullopt, Kind::Engine, "CANCELLED", "已取消" },

        // Id mismatch
        { "other id", "{\"id\":4,\"ok\":true}\n", 3, std::nullopt, Kind::Protocol, "", "", "响应 id 不匹配：期望 3，实际 4" },
        { "other id, failure reply", "{\"id\":2,\"ok\":false}\n", 3, std::nullopt, Kind::Protocol, "", "", "响应 id 不匹配：期望 3，实际 2" },
    };
    // Rejected as unparsable: the detail ends with the line as read.
    for (std::string line : std::vector<std::string> {
             "{\"id\":\"3\",\"ok\":true}\n",
             "{\"id\":-3,\"ok\":true}\n",
             "{\"id\":3.0,\"ok\":true}\n",
             "{\"id\":3.5,\"ok\":true}\n",
             "{\"id\":18446744073709551616,\"ok\":true}\n",
             "{\"ok\":true}\n",
             "{\"id\":3}\n",
             "{\"id\":3,\"ok\":\"true\"}\n",
             "{\"id\":3,\"ok\":1}\n",
             "{\"id\":3,\"id\":3,\"ok\":true}\n",
             "{\"id\":3,\"ok\":true,\"ok\":true}\n",
             "{\"id\":3,\"ok\":true,\"result\":1,\"result\":2}\n",
             "{\"id\":3,\"ok\":true,\"result\":1,\"error\":{\"code\":\"E\"}}\n",
             "{\"id\":3,\"ok\":false,\"error\":{\"message\":\"m\"}}\n",
             "{\"id\":3,\"ok\":false,\"error\":{\"code\":1,\"message\":\"m\"}}\n",
             "{\"id\":3,\"ok\":false,\"error\":{\"code\":\"a\",\"code\":\"b\",\"message\":\"m\"}}\n",
             "{\"id\":3,\"ok\":false,\"error\":\"boom\"}\n",
             "{\"id\":3,\"ok\":true} x\n",
             "[3,true]\n",
             "hello\n",
             "\xEF\xBB\xBF{\"id\":3,\"ok\":true}\n",
             std::string("{\"id\":3,\"ok\":true}\0{\"id\":4}\n", 28),
             // One level past the depth a reply may have, and a million levels.
             "{\"id\":3,\"ok\":true,\"result\":" + std::string(496, '[') + std::string(496, ']') + "}\n",
             "{\"id\":3,\"ok\":true,\"result\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}\n",
         })
        cases.push_back({ "unparsable " + line, line, 3, std::nullopt, Kind::Protocol, "", "", "" });

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = judge_reply(c.line, c.expected_id);
        // This asks whether the optional is filled, not whether the JSON value is null, so an
        // expected null still takes the success path.
        if (c.result) {
            ASSERT_TRUE(answer.ok()) << answer.error().text();
            EXPECT_EQ(answer.value(), *c.result);
            continue;
        }
        ASSERT_FALSE(answer.ok()) << answer.value().dump();
        auto const& error = answer.error();
        EXPECT_EQ(error.kind, c.kind);
        // For an engine error the user-facing text is the engine's message alone; the code is kept
        // apart in its own field.
        if (c.kind == Kind::Engine) {
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.text(), c.message);
        } else if (!c.detail.empty()) {
            // Rows with a detail are the id mismatches, whose wording is fixed in full. An empty
            // detail marks an unparsable line.
            EXPECT_EQ(error.detail, c.detail);
        } else {
            // "{parser message}: {line}", the line exactly as read.
            ASSERT_GT(error.detail.size(), c.line.size() + 2);
            // The line is kept whole, including its line feed, even for the row of two million
            // brackets. The size check above makes sure that some parser message stands before the
            // ": ".
            EXPECT_TRUE(error.detail.ends_with(": " + c.line)) << error.detail;
            EXPECT_EQ(error.text(), "OCR 引擎返回了无法解析的响应：" + error.detail);
        }
    }
}

// What a reply carries ends up in the job record a level deeper (a page's
// lines): the deepest reply the engine may send still gives a record that reads back.
TEST(JudgeReply, TheDeepestReplyStillGivesARecordThatReadsBack)
{
    // 494 levels of lines inside the result object inside the reply: 496, the
    // deepest a reply may nest.
    std::string lines = std::string(494, '[') + std::string(494, ']');
    // The nesting adds up to exactly the limit: the reply object, the result object and 494 arrays
    // make 496.
    auto answer = judge_reply("{\"id\":3,\"ok\":true,\"result\":{\"text\":\"\",\"lines\":" + lines + "}}\n", 3);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    JobRecord record;
    record.id = "job_00000000000000000000000000000001";
    record.owner = "local";
    record.name = "deep.pdf";
    record.created_at = record.updated_at = "2024-01-01T00:00:00Z";
    record.total_pages = 1;
    PageResult page;
    page.index = 1;
    page.state = JobState::Done;
    // In the record these arrays lie inside the record object, the page list and the page object,
    // which makes 497 levels. Reading a record back therefore needs a higher limit than reading a
    // reply, or a finished job could not be loaded again.
    page.lines = answer.value()["lines"];
    page.segmentation = answer.value()["lines"];
    record.pages.push_back(page);
    auto read_back = parse_job_record(job_record_to_json(record));
    ASSERT_TRUE(read_back.ok()) << read_back.error().substr(0, 200);
    EXPECT_EQ(read_back->pages.at(0).lines, page.lines);
}

// Errors that carry a detail append it unchanged to a fixed opening, so the line feed of the
// protocol case survives. An engine error shows only its message, without opening or code.
TEST(SidecarErrorText, EachVariant)
{
    struct Case {
        SidecarError error;
        std::string text;
    } cases[] = {
        { SidecarError::not_started(), "OCR 引擎进程未启动" },
        { SidecarError::exited("引擎进程关闭了输出"), "OCR 引擎进程已退出：引擎进程关闭了输出" },
        { SidecarError::timeout(), "OCR 引擎响应超时" },
        { SidecarError::io("Permission denied (os error 13)"), "OCR 引擎通信失败：Permission denied (os error 13)" },
        { SidecarError::engine("EXPORT_FONT_MISSING", "缺少藏文字体"), "缺少藏文字体" },
        { SidecarError::protocol("x: y\n"), "OCR 引擎返回了无法解析的响应：x: y\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

} // namespace
} // namespace kelpa
