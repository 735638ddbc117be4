// The export commands through the dispatcher: registration, argument records and answers.

#include "app/app_test_support.h"
#include "base/base64.h"
#include "export/export.h"

#include <gtest/gtest.h>

using namespace kelpa;
using kelpa::testing::AppFixture;

TEST(ExportCommands, ArgumentsAndAnswers)
{
    AppFixture fixture;
    auto names = fixture.table->names();
    for (auto name : { "export_job", "export_job_ebook", "save_and_open_html", "pecha_font" })
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    // The record under "args", as an object or as the list of its fields.
    auto refused = fixture.call("export_job", Json { { "args", Json { { "id", "job_x" }, { "format", "PDF" }, { "path", "/tmp/x" } } } });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "暂不支持导出格式：PDF");
    auto missing = fixture.call("export_job", Json { { "args", Json::array({ "job_x", "md", "/tmp/x.md" }) } });
    EXPECT_EQ(missing.text, "任务不存在");
    auto ebook = fixture.call("export_job_ebook",
        Json { { "args", Json { { "id", "job_x" }, { "title", nullptr }, { "format", "epub" }, { "path", "/tmp/x" } } } });
    EXPECT_EQ(ebook.text, "任务不存在");
    // A record without a required field never reaches the export.
    auto shell_error = fixture.call("export_job", Json { { "args", Json { { "id", "job_x" }, { "format", "PDF" } } } });
    EXPECT_FALSE(shell_error.ok);
    EXPECT_NE(shell_error.text, "暂不支持导出格式：PDF");

    auto path = (fixture.temp.path() / "print" / "p-pecha.html").native();
    auto saved = fixture.call("save_and_open_html", Json { { "path", path }, { "html", "<p>ཀ</p>" } });
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, dump_compact(Json(path)));
    EXPECT_EQ(*read_file(path), "<p>ཀ</p>");

    // The checkout carries no fonts folder: the system's copy is handed over.
    auto font = fixture.call("pecha_font");
    ASSERT_TRUE(font.ok) << font.text;
    auto text = parse_json_strict(font.text);
    ASSERT_TRUE(text.ok() && text->value.is_string());
    EXPECT_EQ(base64_decode(text->value.get<std::string>()), read_file(std::string(system_tibetan_font)).value());
}
