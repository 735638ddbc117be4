/*
 * Covers both directions of the bridge between the page and the program. parse_bridge_request
 * turns the page's JSON text into one request type per kind, or into an error text that names the
 * field at fault; event_script builds the JavaScript that hands an event back to the page. The
 * first test fixes what each kind yields, including defaults, and the second fixes the wording of
 * refusals. A new kind needs a case in the first and its required fields in the second.
 */
#include "shell/bridge_request.h"

#include <gtest/gtest.h>

using namespace kelpa;

TEST(BridgeRequest, ReadsEveryKindThePageSends)
{
    {
        auto request = parse_bridge_request(R"({"kind":"invoke","cmd":"get_job","args":{"id":"job_1"}})");
        ASSERT_TRUE(request.ok()) << request.error();
        // std::get throws when the variant holds another type, so these calls also check that the
        // kind was mapped to the right request. The ASSERT before them matters because a failed
        // parse has no request to read.
        auto const& invoke = std::get<InvokeRequest>(*request);
        EXPECT_EQ(invoke.command, "get_job");
        EXPECT_EQ(invoke.args, Json::parse(R"({"id":"job_1"})"));
    }
    {
        auto request = parse_bridge_request(R"({"kind":"dialog.open","options":{"multiple":true,"directory":false,
            "filters":[{"name":"PDF","extensions":["pdf","PDF"]},{"name":"图片","extensions":[]}],
            "defaultPath":"/home/u","title":"选择文件"}})");
        ASSERT_TRUE(request.ok()) << request.error();
        auto const& open = std::get<OpenDialogRequest>(*request);
        EXPECT_TRUE(open.multiple);
        EXPECT_FALSE(open.directory);
        ASSERT_EQ(open.filters.size(), 2u);
        EXPECT_EQ(open.filters[0].name, "PDF");
        // Both spellings come through in their order: extensions are neither folded to one case
        // nor merged.
        EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string> { "pdf", "PDF" }));
        EXPECT_TRUE(open.filters[1].extensions.empty());
        EXPECT_EQ(open.default_path, "/home/u");
        EXPECT_EQ(open.title, "选择文件");
    }
    {
        // Options the page leaves out (or sends as null) take their defaults.
        auto request = parse_bridge_request(R"({"kind":"dialog.open","options":{"title":null}})");
        ASSERT_TRUE(request.ok()) << request.error();
        auto const& open = std::get<OpenDialogRequest>(*request);
        EXPECT_FALSE(open.multiple);
        EXPECT_FALSE(open.directory);
        EXPECT_TRUE(open.filters.empty());
        EXPECT_FALSE(open.default_path);
        EXPECT_FALSE(open.title);
    }
    {
        auto request = parse_bridge_request(R"({"kind":"dialog.save","options":{"defaultPath":"/tmp/a.txt",
            "filters":[{"name":"Text","extensions":["txt"]}]}})");
        ASSERT_TRUE(request.ok()) << request.error();
        auto const& save = std::get<SaveDialogRequest>(*request);
        EXPECT_EQ(save.default_path, "/tmp/a.txt");
        ASSERT_EQ(save.filters.size(), 1u);
        EXPECT_FALSE(save.title);
    }
    {
        auto request = parse_bridge_request(R"({"kind":"dialog.message","message":"完成","level":"warning"})");
        ASSERT_TRUE(request.ok()) << request.error();
        auto const& message = std::get<MessageRequest>(*request);
        EXPECT_EQ(message.message, "完成");
        EXPECT_EQ(message.level, MessageLevel::Warning);
        EXPECT_FALSE(message.title);
    }
    {
        auto request = parse_bridge_request(R"({"kind":"dialog.message","message":"m"})");
        ASSERT_TRUE(request.ok());
        // A missing level means Info, but an unknown one such as "fatal" is refused in the next
        // test.
        EXPECT_EQ(std::get<MessageRequest>(*request).level, MessageLevel::Info);
    }
    {
        auto request = parse_bridge_request(R"({"kind":"dialog.confirm","message":"删除？","title":"确认"})");
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(std::get<ConfirmRequest>(*request).title, "确认");
    }
    {
        // Inside the raw string, \n and \" are JSON escapes. The parser turns them into a real
        // line break and real quotes, which the ordinary literal below spells out.
        auto request = parse_bridge_request(R"({"kind":"clipboard.writeText","text":"ཀ\n\"x\""})");
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(std::get<ClipboardWriteRequest>(*request).text, "ཀ\n\"x\"");
    }
    {
        auto request = parse_bridge_request(R"({"kind":"opener.open","target":"/home/u/jobs"})");
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(std::get<OpenRequest>(*request).target, "/home/u/jobs");
    }
    {
        auto request = parse_bridge_request(R"({"kind":"files.takeOpened"})");
        ASSERT_TRUE(request.ok());
        // This kind has no fields, so the type held is all there is to check.
        EXPECT_TRUE(std::holds_alternative<TakeOpenedFilesRequest>(*request));
    }
}

TEST(BridgeRequest, RefusesMalformedRequestsWithAReason)
{
    struct Case {
        // A std::string and not a C string, because one case carries a NUL byte that would
        // otherwise end the text early and hide the bytes after it.
        std::string text;
        const char* error;
    };
    // The nested case opens two objects and then 512 lists, 514 levels in all, and so passes the
    // limit of 512. Kinds are matched by exact case, so "Invoke" is unknown. A required field sent
    // as null counts as missing, as for text, while an optional one takes its default. Fields
    // inside options are named by their full path with list positions from 0, as in
    // options.filters[0].name.
    const Case cases[] = {
        // not a request object
        { "", "无效的请求：" },
        // arguments nested past the reader's limit, and a NUL after the request
        { R"({"kind":"invoke","cmd":"app_info","args":{"a":)" + std::string(512, '[') + std::string(512, ']') + "}}",
            "无效的请求：nesting deeper than 512 levels" },
        { std::string(R"({"kind":"invoke","cmd":"app_info","args":{}})") + std::string("\0x", 2),
            "无效的请求：unexpected NUL byte" },
        { "[1]", "无效的请求：请求应为 JSON 对象" },
        { R"("invoke")", "无效的请求：请求应为 JSON 对象" },
        // kinds: missing, wrong type, not one the page may use
        { R"({})", "无效的请求：缺少字段 kind" },
        { R"({"kind":7})", "无效的请求：字段 kind 应为文本" },
        { R"({"kind":"clipboard.readText"})", "无效的请求：未知的请求类型 \"clipboard.readText\"" },
        { R"({"kind":"window.setTitle","title":"x"})", "无效的请求：未知的请求类型 \"window.setTitle\"" },
        { R"({"kind":"Invoke","cmd":"app_info","args":{}})", "无效的请求：未知的请求类型 \"Invoke\"" },
        // fields
        { R"({"kind":"invoke","args":{}})", "无效的请求：缺少字段 cmd" },
        { R"({"kind":"invoke","cmd":"app_info"})", "无效的请求：缺少字段 args" },
        { R"({"kind":"invoke","cmd":"app_info","args":[]})", "无效的请求：字段 args 应为对象" },
        { R"({"kind":"dialog.open"})", "无效的请求：缺少字段 options" },
        { R"({"kind":"dialog.open","options":{"multiple":"yes"}})", "无效的请求：字段 options.multiple 应为 true 或 false" },
        { R"({"kind":"dialog.open","options":{"filters":{}}})", "无效的请求：字段 options.filters 应为列表" },
        { R"({"kind":"dialog.open","options":{"filters":[{"name":"a","extensions":["pdf",1]}]}})",
            "无效的请求：字段 options.filters[0].extensions 应为文本列表" },
        { R"({"kind":"dialog.save","options":{"filters":[{"extensions":[]}]}})",
            "无效的请求：缺少字段 options.filters[0].name" },
        { R"({"kind":"dialog.save","options":{"title":3}})", "无效的请求：字段 options.title 应为文本" },
        { R"({"kind":"dialog.message","message":"m","level":"fatal"})",
            "无效的请求：字段 level 应为 \"info\"、\"warning\" 或 \"error\"" },
        { R"({"kind":"dialog.confirm"})", "无效的请求：缺少字段 message" },
        { R"({"kind":"clipboard.writeText","text":null})", "无效的请求：缺少字段 text" },
        { R"({"kind":"opener.open","target":["/tmp"]})", "无效的请求：字段 target 应为文本" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto request = parse_bridge_request(c.text);
        ASSERT_FALSE(request.ok());
        // Only the start is compared, since for the empty text the table fixes no more than the
        // common prefix and leaves the reader's own wording open. The full message is printed on
        // failure.
        EXPECT_TRUE(request.error().starts_with(c.error)) << request.error();
    }
}

TEST(BridgeRequest, EventScriptEncodesNameAndPayloadAsJson)
{
    EXPECT_EQ(event_script("update-progress", Json::parse(R"({"hint":"下载中…","percent":42})")),
        R"(typeof window.__kelpaEvent === "function" && window.__kelpaEvent("update-progress", {"hint":"下载中…","percent":42});)");
    // Quotes, backslashes and line breaks in values cannot end the string early.
    EXPECT_EQ(event_script("a\"b", Json { { "paths", Json::array({ "/tmp/x\"); alert(1); (\"\\\n.pdf" }) } }),
        R"(typeof window.__kelpaEvent === "function" && window.__kelpaEvent("a\"b", {"paths":["/tmp/x\"); alert(1); (\"\\\n.pdf"]});)");
}
