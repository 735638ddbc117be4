// POST /api/ocr against the stand-in engine.

#include "http_test_support.h"
#include "support/file_size_limit.h"

#include "base/base64.h"

namespace kelpa {
namespace {

using testing::ApiFixture;
using testing::folder_names;

const std::string image_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "fake image";

TEST(HttpImage, RecognisesThroughTwoEngineCalls)
{
    ApiFixture api;
    // The data URL prefix has to come off before decoding; the other tests send bare base64.
    auto result = api.post_json("/api/ocr", Json { { "base64", "data:image/png;base64," + base64_encode(image_bytes) } }.dump());
    auto answer = api.answer_of(result);
    // Keys in wire order, floats written with a fraction, blank lines dropped.
    EXPECT_TRUE(result->body.starts_with(
        R"({"code":100,"data":[{"box":[[10.0,20.0],[310.0,20.0],[310.0,60.5],[10.0,60.5]],"end":"\n","score":0.93,"text":"བཀྲ་ཤིས།"},)"
        R"({"box":[[10.0,80.0],[290.0,80.0],[290.0,120.0],[10.0,120.0]],"end":"\n","score":1.0,"text":"བདེ་ལེགས།"}],"time":)"))
        << result->body;
    EXPECT_EQ(dump_compact(answer), result->body);
    EXPECT_TRUE(answer["time"].is_number_float());
    EXPECT_GE(answer["time"].get<double>(), 0.0);
    auto now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())
        / 1000.0;
    EXPECT_NEAR(answer["timestamp"].get<double>(), now, 60.0);

    // Both calls named the same temporary file, which held the image and is gone.
    auto calls = api.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "layout.auto");
    EXPECT_EQ(calls[1].method, "ocr.page");
    auto image = calls[0].params["image"].get<std::string>();
    EXPECT_EQ(calls[0].params, Json({ { "image", image }, { "pageIndex", 1 } }));
    // The layout is passed on as the engine gave it.
    Json layout = Json::parse(R"({"regions": [{"id": "r1"}], "pageIndex": 1})");
    EXPECT_EQ(calls[1].params, Json({ { "image", image }, { "layout", layout }, { "pageIndex", 1 } }));
    auto name = fs::path(image).filename().native();
    EXPECT_EQ(fs::path(image).parent_path(), api.uploads_dir());
    // 4 characters for "ocr-", 32 in between and 4 for ".img" make 40.
    EXPECT_TRUE(name.starts_with("ocr-") && name.ends_with(".img") && name.size() == 4 + 32 + 4) << name;
    EXPECT_EQ(testing::file_text(api.engine_dir() / "seen-layout.auto.bin"), image_bytes);
    EXPECT_TRUE(folder_names(api.uploads_dir()).empty());
}

TEST(HttpImage, AnswersByFormatAndReply)
{
    ApiFixture api;
    auto encoded = base64_encode(image_bytes);
    struct Case {
        std::string name;
        Json request;
        Json reply; // null: the usual page of these tests
        int code;
        Json data;
    };
    // Stands for the usual two items, which would be long to spell out in each case; a case with
    // this value is checked for its number of items instead.
    Json items_marker = "items";
    // Whether text was found is decided by the lines and not by the text: blank lines give 101
    // even beside a text of ཀ, while a line of ཀ beside the number 3 gives 100 and an empty text.
    // "data.format" is one key with a dot in it, and its value is matched exactly.
    std::vector<Case> cases = {
        { "text format", { { "base64", encoded }, { "options", { { "data.format", "text" } } } }, nullptr, 100,
            "བཀྲ་ཤིས།\n\nབདེ་ལེགས།" },
        { "nested format is not read", { { "base64", encoded }, { "options", { { "data", { { "format", "text" } } } } } },
            nullptr, 100, items_marker },
        { "capitalised Text", { { "base64", encoded }, { "options", { { "data.format", "Text" } } } }, nullptr, 100,
            items_marker },
        { "options by position", Json::array({ encoded, { { "data.format", "text" } } }), nullptr, 100,
            "བཀྲ་ཤིས།\n\nབདེ་ལེགས།" },
        { "text without a string text", { { "base64", encoded }, { "options", { { "data.format", "text" } } } },
            { { "lines", { { { "text", "ཀ" } } } }, { "text", 3 } }, 100, "" },
        { "only blank lines", { { "base64", encoded }, { "options", { { "data.format", "text" } } } },
            { { "lines", { { { "text", " " } } } }, { "text", "ཀ" } }, 101, "未识别到文本" },
        { "no lines", { { "base64", encoded } }, { { "text", "ཀ" } }, 101, "未识别到文本" },
        { "image when base64 is empty", { { "base64", "" }, { "image", encoded } }, nullptr, 100, items_marker },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, so that the reply of the case before does not carry over.
        api.behave(c.reply.is_null() ? Json::object() : Json { { "reply", { { "ocr.page", c.reply } } } });
        auto answer = api.post("/api/ocr", c.request);
        EXPECT_EQ(answer["code"], c.code);
        if (c.data == items_marker)
            EXPECT_EQ(answer["data"].size(), 2u);
        else
            EXPECT_EQ(answer["data"], c.data);
        EXPECT_TRUE(answer.contains("time") && answer.contains("timestamp"));
    }
    EXPECT_TRUE(folder_names(api.uploads_dir()).empty());
}

TEST(HttpImage, Failures)
{
    ApiFixture api;
    auto encoded = base64_encode(image_bytes);

    // Decoding failures come with the times and never reach the engine.
    for (auto const& [request, message] : std::vector<std::pair<Json, std::string>> {
             { Json::object(), "缺少 base64 参数" },
             { { { "base64", "" }, { "image", nullptr } }, "缺少 base64 参数" },
             { { { "base64", "SGVsbG8" } }, "base64 解码失败" },
             { { { "base64", "SGVs-G8_" } }, "base64 解码失败" },
         }) {
        // "SGVsbG8" lacks its closing "=" and "SGVs-G8_" uses the URL alphabet; both are refused,
        // not repaired. A null image counts as missing, unlike the empty one in
        // EmptyImageGoesToTheEngine.
        auto answer = api.post("/api/ocr", request);
        EXPECT_EQ(answer["code"], 902);
        EXPECT_EQ(answer["data"], message);
        EXPECT_TRUE(answer.contains("time") && answer.contains("timestamp"));
    }
    EXPECT_TRUE(api.calls().empty());

    // Engine errors pass their text on; the temporary file goes either way.
    api.behave({ { "fail", { { "layout.auto", { { "code", "X" }, { "message", "版面分析失败" } } } } } });
    auto layout_failed = api.post("/api/ocr", { { "base64", encoded } });
    EXPECT_EQ(layout_failed["code"], 902);
    EXPECT_EQ(layout_failed["data"], "版面分析失败");
    EXPECT_TRUE(layout_failed.contains("time"));

    // The engine now dies in the second call, after the layout went well, so the file must be
    // removed on that way out too.
    api.behave({ { "die", { "ocr.page" } } });
    auto page_failed = api.post("/api/ocr", { { "base64", encoded } });
    EXPECT_EQ(page_failed["code"], 902);
    EXPECT_TRUE(page_failed["data"].get<std::string>().starts_with("OCR 引擎进程已退出：")) << page_failed;
    EXPECT_TRUE(folder_names(api.uploads_dir()).empty());

    // The uploads folder cannot be made: no times in that answer.
    api.behave(Json::object());
    fs::remove_all(api.uploads_dir());
    // A plain file at the folder's path keeps the folder from being made. It is removed again
    // below so that the next request can get as far as writing.
    ASSERT_TRUE(write_file(api.uploads_dir(), "a file in the way"));
    auto no_folder = api.post("/api/ocr", { { "base64", encoded } });
    EXPECT_EQ(no_folder["code"], 902);
    EXPECT_TRUE(no_folder["data"].get<std::string>().starts_with("无法准备临时目录：")) << no_folder;
    EXPECT_FALSE(no_folder.contains("time"));
    EXPECT_FALSE(no_folder.contains("timestamp"));
    fs::remove(api.uploads_dir());

    // A disk that fills while the image is written: the part written is removed too.
    {
        // Half of the 18 bytes is 9, so the write fails partway with a file already there.
        testing::FileSizeLimit full(image_bytes.size() / 2);
        auto disk_full = api.post("/api/ocr", { { "base64", encoded } });
        EXPECT_EQ(disk_full["code"], 902);
        EXPECT_EQ(disk_full["data"], "无法写入临时文件：File too large (os error 27)") << disk_full;
    }
    EXPECT_TRUE(folder_names(api.uploads_dir()).empty());
}

TEST(HttpImage, EmptyImageGoesToTheEngine)
{
    ApiFixture api;
    api.behave({ { "reply", { { "ocr.page", { { "lines", Json::array() } } } } } });
    // An empty base64 leads on to image, and an empty string there is an image of zero bytes, not
    // a missing one. The code 101 comes from the empty lines of the engine's reply.
    auto answer = api.post("/api/ocr", { { "base64", "" }, { "image", "" } });
    EXPECT_EQ(answer["code"], 101);
    EXPECT_EQ(testing::file_text(api.engine_dir() / "seen-layout.auto.bin"), "");
}

TEST(HttpImage, RequestsWaitingForTheEngineDoNotHoldUpOthers)
{
    ApiFixture api;
    auto encoded = base64_encode(image_bytes);
    // The first request holds the engine for 1.5 seconds, the time in which the checks below have
    // to be answered.
    api.behave({ { "sleep", { { "layout.auto", 1.5 } } } });
    std::atomic<bool> first_done { false };
    std::thread first([&] {
        EXPECT_EQ(api.post("/api/ocr", { { "base64", encoded } })["code"], 100);
        first_done = true;
    });
    // Waits until the engine has noted the first call; without this the later requests could come
    // first, and the engine might not be busy at all.
    while (api.calls().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The slow reply is meant for the first request; the 24 that follow get the usual one.
    api.behave(Json::object());

    // More requests queued behind the engine than a fixed pool of connection threads would have.
    std::vector<std::thread> waiting;
    std::atomic<int> recognised { 0 };
    for (int i = 0; i < 24; ++i) {
        waiting.emplace_back([&] {
            if (api.post("/api/ocr", { { "base64", encoded } })["code"] == 100)
                ++recognised;
        });
    }
    // Gives the 24 requests time to arrive and queue, well within the 1.5 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(api.get("/api/doc/get_options").size(), 2u);
    EXPECT_EQ(api.post("/api/doc/result", { { "id", "job_none" } })["data"], "任务不存在");
    // Still false here means that the two answers above came while the first request was waiting
    // for the engine.
    EXPECT_FALSE(first_done) << "answered only after the engine was free";

    first.join();
    // The threads refer to locals of this test, so each is joined before those go; after that the
    // count is final.
    for (auto& thread : waiting)
        thread.join();
    EXPECT_EQ(recognised, 24);
}

} // namespace
} // namespace kelpa
