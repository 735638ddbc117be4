/*
 * Pins the JSON form of job records from both sides: what the parser accepts, refuses or fills in,
 * and the exact text the writers give back. Two tests share one golden text and compare the
 * written record with it byte for byte, so a change of key order, indentation or number format
 * shows up at once. The table of reading cases starts from a small valid record, built by two
 * helpers that append members or swap a value, so that a case differs from valid input in one
 * respect. The later tests derive the compact summary from a record and check its counts, which
 * depend on the page list and the two page counters.
 */
#include "jobs/job_record.h"

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// The stored form of a job: declaration order, nulls written, floats with a
// fraction part, Tibetan text as UTF-8, nested engine output as received; a
// page's warnings only where the engine gave some.
constexpr const char* golden = R"({
  "id": "job_0123456789abcdef0123456789abcdef",
  "owner": "local",
  "name": "དཔེ་ཆ་.pdf",
  "kind": "pdf",
  "mode": "books",
  "state": "done",
  "createdAt": "2024-05-01T08:30:00Z",
  "updatedAt": "2024-05-01T08:31:00Z",
  "totalPages": 2,
  "donePages": 1,
  "pages": [
    {
      "index": 1,
      "state": "done",
      "text": "བཀྲ་ཤིས་བདེ་ལེགས།",
      "lines": [
        {
          "bbox": {
            "h": 40,
            "w": 300.5,
            "x": 10,
            "y": 20
          },
          "id": "b1",
          "text": "བཀྲ་ཤིས་བདེ་ལེགས།"
        }
      ],
      "error": null,
      "dimensions": {
        "width": 1240.0,
        "height": 1754.5
      },
      "segmentation": {
        "regions": []
      },
      "warnings": [
        "多数文字行的识别可信度很低，请对照原图逐行核对"
      ]
    },
    {
      "index": 2,
      "state": "failed",
      "text": "",
      "lines": null,
      "error": "OCR 引擎响应超时",
      "dimensions": null,
      "segmentation": null
    }
  ],
  "text": "བཀྲ་ཤིས་བདེ་ལེགས།",
  "error": "1 页未识别成功（第 2 页），可单独重试这些页",
  "expiresAt": -5
})";

TEST(JobRecordForm, GoldenBytesRoundTrip)
{
    auto record = parse_job_record(golden);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record->mode, OcrMode::Books);
    EXPECT_EQ(record->pages[0].dimensions->width, 1240.0);
    EXPECT_EQ(record->pages[0].warnings, std::vector<std::string> { "多数文字行的识别可信度很低，请对照原图逐行核对" });
    EXPECT_TRUE(record->pages[1].warnings.empty());
    // Compares whole strings, so the written form must end at the closing brace with no newline
    // after it, as the golden text does. Page 1 carries warnings and page 2 has none, which covers
    // both the written and the omitted key.
    EXPECT_EQ(job_record_to_json(*record), golden);
}

// Reading is more lenient than writing: other spellings of the same values go in, and the golden
// text must come out unchanged.
TEST(JobRecordForm, IntegerDimensionsAndPaddleAreWrittenInTheirCanonicalForm)
{
    std::string text = golden;
    // The length 7 counts the quotes of the mode value, so the whole string is swapped for an
    // object. That object form with a null value has to read as the mode written "books".
    text.replace(text.find("\"books\""), 7, "{\"paddle\": null}");
    // Six characters become four: a width without a fraction is accepted, and comes back as
    // 1240.0.
    text.replace(text.find("1240.0"), 6, "1240");
    auto record = parse_job_record(text);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(job_record_to_json(*record), golden);
}

struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    // May be null only when ok is true; a refused case needs a text here, because the test
    // searches the error message for it.
    const char* message_part;
};

// The extra members are pasted straight after the last value, so a non-empty argument has to begin
// with its own comma. Mode, pages, text and error are absent from the base record, which lets a
// case add them without creating a duplicate key.
std::string minimal(std::string extra_members = "")
{
    return R"({"id":"job_1","owner":"local","name":"a","kind":"image","state":"queued","createdAt":"t","updatedAt":"t","totalPages":1,"donePages":0,"expiresAt":0)"
        + extra_members + "}";
}

std::string with_member(std::string const& key, std::string const& value)
{
    // Replace an existing member of the minimal record.
    std::string text = minimal();
    // The key must be one that the minimal record has: otherwise both searches give npos and the
    // final substr throws. Quotes and colon are part of the search, so a value equal to the key's
    // name is not matched.
    auto at = text.find("\"" + key + "\":");
    // The old value ends at the next comma or brace, which works because no value in the minimal
    // record contains either. For totalPages and 1.5, the cut removes "totalPages":1 and the text
    // resumes at the comma before donePages.
    auto end = text.find_first_of(",}", at);
    return text.substr(0, at) + "\"" + key + "\":" + value + text.substr(end);
}

class JobRecordRead : public testing::TestWithParam<ReadCase> { };

TEST_P(JobRecordRead, AcceptsOrNamesTheCause)
{
    auto const& c = GetParam();
    auto record = parse_job_record(c.text);
    // Has to be an ASSERT: on a mismatch the test must stop here, before the error of a successful
    // result is asked for or a null message part is searched.
    ASSERT_EQ(record.ok(), c.ok) << c.text << (record.ok() ? "" : " -> " + record.error());
    if (!c.ok) {
        EXPECT_NE(record.error().find(c.message_part), std::string::npos) << record.error();
    }
}

// The page counts are tried on both sides of the unsigned 32-bit limit: 4294967295 is read,
// 4294967296 is refused. 2.0 is refused too, although its value is whole. Repeated keys are an
// error in the record and in a page, but not inside the lines. The last argument turns the case
// names into test names, so they must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JobRecordRead,
    testing::Values(
        ReadCase { "minimal", minimal(), true, nullptr },
        ReadCase { "duplicate_state", minimal(R"(,"state":"queued")"), false, "duplicate key `state`" },
        ReadCase { "bom", "\xEF\xBB\xBF" + minimal(), false, "byte-order mark" },
        ReadCase { "trailing_garbage", minimal() + "x", false, "line 1" },
        ReadCase { "trailing_white_space", minimal() + " \n\t\r\n", true, nullptr },
        ReadCase { "paddle", minimal(R"(,"mode":"paddle")"), true, nullptr },
        ReadCase { "state_object", with_member("state", R"({"done":null})"), true, nullptr },
        ReadCase { "state_capital", with_member("state", R"("Done")"), false, "`queued`" },
        ReadCase { "mode_capital_lists_words", minimal(R"(,"mode":"Books")"), false, "`paddle`" },
        ReadCase { "total_fraction", with_member("totalPages", "1.5"), false, "totalPages" },
        ReadCase { "total_float_integral", with_member("totalPages", "2.0"), false, "totalPages" },
        ReadCase { "total_negative", with_member("totalPages", "-1"), false, "totalPages" },
        ReadCase { "total_too_big", with_member("totalPages", "4294967296"), false, "totalPages" },
        ReadCase { "total_max", with_member("totalPages", "4294967295"), true, nullptr },
        ReadCase { "expires_negative", with_member("expiresAt", "-7"), true, nullptr },
        ReadCase { "missing_id", R"({"owner":"local","name":"a","kind":"image","state":"queued","createdAt":"t","updatedAt":"t","totalPages":1,"donePages":0,"expiresAt":0})", false, "`id`" },
        ReadCase { "missing_expires", R"({"id":"j","owner":"o","name":"n","kind":"pdf","state":"done","createdAt":"t","updatedAt":"t","totalPages":0,"donePages":0})", false, "`expiresAt`" },
        ReadCase { "null_name", with_member("name", "null"), false, "`name`" },
        ReadCase { "unknown_keys_skipped", minimal(R"(,"Id":[1,{"x":2}],"extra":null)"), true, nullptr },
        ReadCase { "page_duplicate_key", minimal(R"(,"pages":[{"index":1,"index":1,"state":"queued"}])"), false, "/pages/0" },
        ReadCase { "duplicate_inside_lines_kept", minimal(R"(,"pages":[{"index":1,"state":"done","lines":[{"id":"a","id":"b"}]}])"), true, nullptr },
        ReadCase { "warnings_null", minimal(R"(,"pages":[{"index":1,"state":"done","warnings":null}])"), true, nullptr },
        ReadCase { "warnings_not_a_list", minimal(R"(,"pages":[{"index":1,"state":"done","warnings":"低"}])"), false, "`warnings`" },
        ReadCase { "warnings_not_texts", minimal(R"(,"pages":[{"index":1,"state":"done","warnings":["低",1]}])"), false, "array of strings" },
        ReadCase { "dimensions_need_both", minimal(R"(,"pages":[{"index":1,"state":"done","dimensions":{"width":1}}])"), false, "`height`" },
        ReadCase { "page_edited", minimal(R"(,"pages":[{"index":1,"state":"done","edited":true}])"), true, nullptr },
        ReadCase { "page_edited_not_boolean", minimal(R"(,"pages":[{"index":1,"state":"done","edited":1}])"), false, "`edited`" },
        ReadCase { "not_an_object", "[]", false, "expected an object" }),
    [](auto const& info) { return std::string(info.param.name); });

// The page has index 3 while totalPages is 1, and the record still reads: the parser does not
// check one against the other. Absent lines become a JSON null, not an empty array.
TEST(JobRecordRead, MissingOptionalKeysTakeTheirDefaults)
{
    auto record = parse_job_record(minimal(R"(,"pages":[{"index":3,"state":"queued"}])"));
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record->mode, OcrMode::Tibetan);
    EXPECT_EQ(record->text, "");
    EXPECT_FALSE(record->error);
    ASSERT_EQ(record->pages.size(), 1u);
    EXPECT_TRUE(record->pages[0].lines.is_null());
    EXPECT_FALSE(record->pages[0].dimensions);
    EXPECT_FALSE(record->pages[0].segmentation);
    EXPECT_TRUE(record->pages[0].warnings.empty());
}

TEST(JobSummaryForm, ProgressAndCompactForm)
{
    JobRecord r;
    r.id = "job_1";
    r.name = "ཀ";
    r.kind = SourceKind::Image;
    r.created_at = r.updated_at = "2024-05-01T08:30:00Z";
    struct Case {
        uint32_t total, done;
        const char* progress;
    } cases[] = { { 0, 0, "0.0" }, { 3, 1, "0.3333333333333333" }, { 3, 3, "1.0" }, { 2, 3, "1.5" } };
    // The page list is still empty, so progress comes from the two counters alone. A total of 0
    // gives 0.0 instead of a division by zero, and 3 done of 2 gives 1.5, as the ratio is not
    // capped at 1. The comma in the searched text makes the number match to its last digit.
    for (auto const& c : cases) {
        r.total_pages = c.total;
        r.done_pages = c.done;
        auto text = job_summary_to_json(job_summary(r));
        EXPECT_NE(text.find(std::string("\"progress\":") + c.progress + ","), std::string::npos) << text;
    }
    // The loop leaves 2 and 3 in the counters, so they are set again for the full comparison. Mode
    // and state were never assigned, so their defaults, tibetan and queued, appear in the text.
    r.total_pages = 3;
    r.done_pages = 1;
    EXPECT_EQ(job_summary_to_json(job_summary(r)),
        R"({"id":"job_1","name":"ཀ","kind":"image","mode":"tibetan","state":"queued","totalPages":3,"donePages":1,"progress":0.3333333333333333,"createdAt":"2024-05-01T08:30:00Z","updatedAt":"2024-05-01T08:30:00Z","error":null})");
    EXPECT_EQ(job_summaries_to_json({}), "[]");

    // The pages the engine warned about are counted, and named only when there are some.
    r.pages.resize(3);
    r.pages[0].warnings = { "低" };
    // Three warnings on two pages must count as 2, since pages are counted and not messages.
    r.pages[2].warnings = { "低", "少" };
    EXPECT_EQ(job_summary(r).warned_pages, 2u);
    EXPECT_NE(job_summary_to_json(job_summary(r)).find(R"("error":null,"warnedPages":2})"), std::string::npos);
}

// Page 1 omits the mark, page 2 sets it and page 3 states false outright; the last is accepted on
// reading but dropped on writing, just like an absent one.
TEST(JobRecordForm, HandEditedPagesAreMarkedOnlyWhenEditedAndCountedInTheSummary)
{
    auto record = parse_job_record(minimal(R"(,"pages":[{"index":1,"state":"done"},{"index":2,"state":"done","edited":true},{"index":3,"state":"failed","edited":false}])"));
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_FALSE(record->pages[0].edited);
    EXPECT_TRUE(record->pages[1].edited);
    EXPECT_FALSE(record->pages[2].edited);
    auto text = job_record_to_json(*record);
    // Written for the edited page alone, so records without edits keep their bytes.
    EXPECT_EQ(text.find("\"edited\""), text.rfind("\"edited\""));
    // The comparison above would also hold with no mark at all, when both searches return npos;
    // this line proves that one is there.
    EXPECT_NE(text.find("\"edited\": true"), std::string::npos);
    EXPECT_TRUE(parse_job_record(text)->pages[1].edited);
    EXPECT_EQ(job_summary(*record).edited_pages, 1u);
    EXPECT_NE(job_summary_to_json(job_summary(*record)).find("\"editedPages\":1"), std::string::npos);
    // A job without hand edits answers as it did: no count at all.
    record->pages[1].edited = false;
    EXPECT_EQ(job_summary_to_json(job_summary(*record)).find("editedPages"), std::string::npos);
}

// Three digits are a minimum width, not a limit: 1000 keeps its four digits. Sorting by name
// therefore follows page order only up to 999, as page-1000.jpg sorts before page-999.jpg.
TEST(PageImageName, PadsToThreeDigits)
{
    EXPECT_EQ(page_image_name(1), "page-001.jpg");
    EXPECT_EQ(page_image_name(0), "page-000.jpg");
    EXPECT_EQ(page_image_name(1000), "page-1000.jpg");
}

} // namespace
