// The pure pieces of the HTTP API: routing, body checks, Base64, the request
// reader of the image route, line items, multipart reading in pieces, export
// names and renderings, and the download name encoding.

#include "base/base64.h"
#include "base/text.h"
#include "http/http.h"
#include "http/http_internal.h"
#include "jobs/job_test_support.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

using testing::make_page;

// One request line and the outcome expected for it. When `status` is 0 the row compares `route`
// and `parameter`; otherwise it compares the status alone, and those two fields are just filler.
struct RouteCase {
    std::string method;
    std::string path;
    int status; // 0: matched
    // Must be set in a row whose status is 0, because the loop dereferences it without a check.
    std::optional<ApiRoute> route;
    std::string parameter;
};

TEST(HttpRouter, MatchesTheTableExactly)
{
    // The path is split before its parameter is decoded. So `a%2Fb%20c` is a single segment that
    // becomes `a/b c`, while a literal `a/b` after `clear/` is one segment too many and answers
    // 404. Decoding keeps `..` as it is: the router hands the parameter on unresolved, and judging
    // it as a file name is left to whoever uses it.
    std::vector<RouteCase> cases = {
        { "POST", "/api/ocr", 0, ApiRoute::Ocr, "" },
        { "GET", "/api/ocr/get_options", 0, ApiRoute::OcrOptions, "" },
        { "HEAD", "/api/ocr/get_options", 0, ApiRoute::OcrOptions, "" },
        { "POST", "/api/doc/upload", 0, ApiRoute::DocUpload, "" },
        { "POST", "/api/doc/result", 0, ApiRoute::DocResult, "" },
        { "POST", "/api/doc/download", 0, ApiRoute::DocDownload, "" },
        { "GET", "/api/doc/download/abc", 0, ApiRoute::DownloadFile, "abc" },
        { "GET", "/api/doc/clear/job_1", 0, ApiRoute::DocClear, "job_1" },
        { "GET", "/api/doc/get_options", 0, ApiRoute::DocOptions, "" },
        // Parameters are percent-decoded, a decoded slash included; invalid escapes stay.
        { "GET", "/api/doc/clear/a%2Fb%20c", 0, ApiRoute::DocClear, "a/b c" },
        { "GET", "/api/doc/download/..%2F..%2Fetc%2Fpasswd", 0, ApiRoute::DownloadFile, "../../etc/passwd" },
        { "GET", "/api/doc/clear/%zz%4", 0, ApiRoute::DocClear, "%zz%4" },
        { "GET", "/api/doc/clear/%E8%97%8F", 0, ApiRoute::DocClear, "藏" },
        // Wrong method on a known path.
        { "GET", "/api/ocr", 405, std::nullopt, "" },
        { "POST", "/api/ocr/get_options", 405, std::nullopt, "" },
        { "POST", "/api/doc/clear/x", 405, std::nullopt, "" },
        { "PUT", "/api/doc/download", 405, std::nullopt, "" },
        // Unknown paths: trailing slash, prefix, case, missing or extra segment.
        { "GET", "/api/ocr/", 404, std::nullopt, "" },
        { "GET", "/api/doc/clear", 404, std::nullopt, "" },
        { "GET", "/api/doc/clear/", 404, std::nullopt, "" },
        { "GET", "/api/doc/clear/a/b", 404, std::nullopt, "" },
        { "POST", "/API/OCR", 404, std::nullopt, "" },
        { "POST", "/api/ocr/x", 404, std::nullopt, "" },
        { "GET", "/", 404, std::nullopt, "" },
        // A parameter that is not UTF-8 once decoded.
        { "GET", "/api/doc/download/%FF", 400, std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto match = match_route(c.method, c.path);
        if (c.status == 0) {
            // ASSERT rather than EXPECT, since the next lines read the match. A failure here ends
            // the whole test, so the rows after it do not run.
            ASSERT_TRUE(match.ok()) << match.error().status;
            EXPECT_EQ(match->route, *c.route);
            EXPECT_EQ(match->parameter, c.parameter);
        } else {
            ASSERT_FALSE(match.ok());
            EXPECT_EQ(match.error().status, c.status);
        }
    }
    // The table compares statuses only, so the bodies are checked here. The message names the
    // parameter of the route that matched: `key` for downloads, `id` for clearing. The byte FF
    // never occurs in UTF-8, and C3 opens a two-byte character whose second byte is absent. A 405
    // has an empty body.
    EXPECT_EQ(match_route("GET", "/api/doc/download/%FF").error().body, "Invalid URL: Invalid UTF-8 in `key`");
    EXPECT_EQ(match_route("GET", "/api/doc/clear/%C3").error().body, "Invalid URL: Invalid UTF-8 in `id`");
    EXPECT_EQ(match_route("GET", "/api/ocr").error().body, "");
}

TEST(HttpRouter, HeadNeverChangesAnything)
{
    // Only the clearing route changes something among those HEAD can reach.
    EXPECT_TRUE(route_changes_state(ApiRoute::DocClear));
    EXPECT_FALSE(route_changes_state(ApiRoute::DownloadFile));
    EXPECT_FALSE(route_changes_state(ApiRoute::OcrOptions));
    // `route_methods` goes by path alone and lists HEAD wherever GET is accepted. An unknown path
    // gives an empty string, which tells it apart from a known path asked with the wrong method.
    EXPECT_EQ(route_methods("/api/doc/clear/x"), "GET, HEAD");
    EXPECT_EQ(route_methods("/api/ocr"), "POST");
    EXPECT_EQ(route_methods("/nothing"), "");
}

TEST(HttpBody, JsonBodyChecks)
{
    struct Case {
        std::string content_type;
        std::string body;
        int status; // 0: read
        std::string text_start;
    };
    // The rows with a 415 carry a body that parses, so the content type alone is what refuses
    // them. Parameters after the type and letter case do not matter, and a `+json` suffix counts
    // only when something stands before the plus sign.
    std::vector<Case> cases = {
        { "application/json", R"({"a":1})", 0, "" },
        { "application/json; charset=utf-8", "[]", 0, "" },
        { "Application/JSON", "1", 0, "" },
        { "application/problem+json", "null", 0, "" },
        { "", "{}", 415, "Expected request with `Content-Type: application/json`" },
        { "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`" },
        { "text/json", "{}", 415, "Expected request with `Content-Type: application/json`" },
        { "application/+json", "{}", 415, "Expected request" },
        { "application/json", "{", 400, "Failed to parse the request body as JSON: " },
        { "application/json", "", 400, "Failed to parse the request body as JSON: " },
        { "application/json", "{} x", 400, "Failed to parse the request body as JSON: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content_type + " / " + c.body);
        auto refused = refuse_json_content_type(c.content_type);
        auto read = parse_json_body(c.body);
        // A refused content type wins over a parse error, and an empty optional means that both
        // checks passed. Both functions run for each row, whatever the first one says.
        auto answer = refused ? std::optional<HttpAnswer>(*refused) : read.ok() ? std::nullopt : std::optional<HttpAnswer>(read.error());
        if (c.status == 0) {
            EXPECT_FALSE(answer);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->content_type, "text/plain; charset=utf-8");
        // Only the start is compared, because the parser's own description of the fault follows
        // the fixed text of the 400 answers.
        EXPECT_TRUE(answer->body.starts_with(c.text_start)) << answer->body;
    }
    EXPECT_EQ(json_body_too_long().status, 413);
    EXPECT_EQ(json_body_too_long().body, "Failed to buffer the request body: length limit exceeded");
    // The parse fault names its place.
    auto fault = parse_json_body("{\n\"a\": tru}");
    // The body breaks off inside `true` on its second line. The test asks only that the message
    // mention a line, not which number it gives.
    EXPECT_NE(fault.error().body.find("line"), std::string::npos) << fault.error().body;
}

TEST(HttpImage, ReadsTheRequestAsObjectOrArray)
{
    // The text has to be valid JSON, because the document is moved out right after the check. The
    // row with `base64` twice passes this step and is refused by `read_ocr_request`, so the strict
    // document has to keep both entries; a plain map would merge them and the duplicate would go
    // unnoticed.
    auto read = [](std::string_view text) {
        auto document = parse_json_strict(text);
        EXPECT_TRUE(document.ok());
        return read_ocr_request(std::move(document).value());
    };
    // The unknown key `other` is ignored rather than refused, and the options are passed on as
    // they came.
    auto full = read(R"({"base64":"QQ==","options":{"data.format":"text"},"image":"Qg==","other":1})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->base64, "QQ==");
    EXPECT_EQ(full->options, Json::parse(R"({"data.format":"text"})"));
    EXPECT_EQ(full->image, "Qg==");

    // An absent `base64` reads as an empty string, absent options as null and an absent image as
    // no value. A null image counts as absent too, whereas a null `base64` is refused in the table
    // below.
    auto empty = read("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->base64, "");
    EXPECT_TRUE(empty->options.is_null());
    EXPECT_FALSE(empty->image);
    EXPECT_FALSE(read(R"({"image":null})")->image);

    // An array fills the fields in the order base64, options, image. A shorter array leaves the
    // remaining fields at their defaults, and a fourth element is refused.
    auto by_position = read(R"(["QQ==", {"x":1}])");
    ASSERT_TRUE(by_position.ok());
    EXPECT_EQ(by_position->base64, "QQ==");
    EXPECT_EQ(by_position->options, Json::parse(R"({"x":1})"));
    EXPECT_FALSE(by_position->image);

    struct Refusal {
        std::string body;
        std::string error;
    };
    // The start of a message gives the place of the fault: the field name for an object, the index
    // in brackets for an array, and nothing when the document as a whole has the wrong shape or
    // length.
    std::vector<Refusal> refusals = {
        { R"({"base64":null})", "base64: invalid type: null, expected a string" },
        { R"({"base64":5})", "base64: invalid type: integer `5`, expected a string" },
        { R"({"image":[1]})", "image: invalid type: sequence, expected a string" },
        { R"({"base64":"a","base64":"b"})", "base64: duplicate field `base64`" },
        { R"(["a",null,null,1])", "invalid length 4, expected at most 3 elements in sequence" },
        { R"([1])", "[0]: invalid type: integer `1`, expected a string" },
        { R"("QQ==")", "invalid type: string \"QQ==\", expected struct OcrRequest" },
        { "null", "invalid type: null, expected struct OcrRequest" },
    };
    for (auto const& r : refusals) {
        auto refused = read(r.body);
        ASSERT_FALSE(refused.ok()) << r.body;
        EXPECT_EQ(refused.error(), r.error);
    }
}

TEST(HttpImage, DecodesBase64Strictly)
{
    struct Case {
        std::string base64;
        // Absent and empty differ here. With an empty `base64`, an empty image decodes to zero
        // bytes, while no image at all is reported as a missing parameter.
        std::optional<std::string> image;
        std::optional<std::string> bytes; // none: failure
        std::string error;
    };
    std::vector<Case> cases = {
        { "SGVsbG8=", std::nullopt, "Hello", "" },
        { "SGVs\r\nbG8=", std::nullopt, "Hello", "" },
        // Unicode white space anywhere: tab, NBSP, ideographic space, line separator.
        { "S\tGV\u00a0s\u3000bG\u20288=", std::nullopt, "Hello", "" },
        { "data:image/png;base64,SGVsbG8=", std::nullopt, "Hello", "" },
        { "a,SGVsbG8=,Zm9v", std::nullopt, "Hello", "" },
        { "", "SGk=", "Hi", "" },
        { "SGk=", "Zm9v", "Hi", "" },
        { "", "", "", "" },
        { "", std::nullopt, std::nullopt, "缺少 base64 参数" },
        { "SGVsbG8", std::nullopt, std::nullopt, "base64 解码失败" },   // padding missing
        { "SGVsbG9=", std::nullopt, std::nullopt, "base64 解码失败" },  // unused bits set
        { "SGk==", std::nullopt, std::nullopt, "base64 解码失败" },
        { "SG=k", std::nullopt, std::nullopt, "base64 解码失败" },     // data after padding
        { "S=Gk", std::nullopt, std::nullopt, "base64 解码失败" },
        { "SGVs-G8_", std::nullopt, std::nullopt, "base64 解码失败" }, // URL-safe alphabet
        { "SGVsbG8=\u00e9", std::nullopt, std::nullopt, "base64 解码失败" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base64);
        OcrRequest request { c.base64, nullptr, c.image };
        auto decoded = decode_image_base64(request);
        if (c.bytes) {
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_EQ(*decoded, *c.bytes);
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
    // Every byte value goes through.
    std::string all;
    // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
    // would not end. 256 bytes are 85 groups of three and one byte over, so the round trip also
    // covers an ending with two padding signs.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    EXPECT_EQ(decode_base64_strict(base64_encode(all)), all);
}

TEST(HttpImage, KeepsLinesWithTextAndBuildsItems)
{
    // Three of the seven entries survive. Those dropped hold only white space, have a number as
    // text, are not an object, or have no text. The spaces around a kept text stay.
    auto lines = Json::parse(R"([
        {"text": " ཀ ", "bbox": {"x": 1, "y": 2.5, "w": 10, "h": 4}, "score": 0.5},
        {"text": "\u3000\n"},
        {"text": 5},
        "text",
        {"bbox": {}},
        {"text": "ཁ"},
        {"text": "ག", "bbox": {"x": "1", "w": 3}, "score": "0.9"}
    ])");
    auto kept = lines_with_text(lines);
    ASSERT_EQ(kept.size(), 3u);
    auto items = umi_text_items(kept);
    // Corners run from top left clockwise: x 1, y 2.5, w 10, h 4 give a right edge of 11 and a
    // bottom edge of 6.5. A box value that is missing or not a number counts as 0, so the last
    // item has x 0 and a right edge of 3. A missing score, or one written as a string, becomes
    // 1.0.
    EXPECT_EQ(dump_compact(items),
        R"([{"box":[[1.0,2.5],[11.0,2.5],[11.0,6.5],[1.0,6.5]],"end":"\n","score":0.5,"text":" ཀ "},)"
        R"({"box":[[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0]],"end":"\n","score":1.0,"text":"ཁ"},)"
        R"({"box":[[0.0,0.0],[3.0,0.0],[3.0,0.0],[0.0,0.0]],"end":"\n","score":1.0,"text":"ག"}])");
    // Anything but an array, such as this object, yields no lines instead of an error.
    EXPECT_TRUE(lines_with_text(Json::object()).empty());
}

TEST(HttpOptions, DocumentsInWireOrder)
{
    auto ocr = dump_compact(ocr_options_document());
    // Position 1 is directly after the opening brace, so this key has to come first in the output.
    EXPECT_EQ(ocr.find("\"data.format\""), 1u);
    EXPECT_LT(ocr.find("\"ocr.language\""), ocr.find("\"tbpu.parser\""));
    auto parser = ocr_options_document()["tbpu.parser"];
    EXPECT_EQ(parser["optionsList"].size(), 6u);
    EXPECT_EQ(parser["optionsList"][2], Json::array({ "multi_none", "多栏-无换行" }));
    // Comparing the dumped text rather than the parsed value makes the key order part of the
    // check.
    EXPECT_EQ(dump_compact(doc_options_document()),
        R"({"ocr.language":{"default":"tibetan","optionsList":[["tibetan","藏文 / Tibetan"],["vl","多语言 / 混排"]],)"
        R"("title":"语言/模型库","type":"enum"},"tbpu.parser":{"default":"multi_para","optionsList":)"
        R"([["multi_para","多栏-按自然段换行"],["multi_line","多栏-总是换行"],["none","不做处理"]],)"
        R"("title":"排版解析方案","type":"enum"}})");
}

// Reads every part of a body fed in pieces of `piece` bytes: "name|file
// name|data" per part, then the error if there is one.
std::vector<std::string> read_parts(std::string_view body, size_t piece)
{
    struct Collect final : MultipartStream::Events {
        std::vector<std::string> parts;
        Result<void> part(MultipartPart head) override
        {
            parts.push_back(head.name.value_or("<none>") + "|" + head.file_name.value_or("<none>") + "|");
            return {};
        }
        Result<void> data(std::string_view bytes) override
        {
            // The data of one part may arrive in several calls. Appending makes the outcome
            // independent of how the body was cut, but relies on `part` having been called first:
            // with no entry yet, `back()` would be undefined.
            parts.back() += bytes;
            return {};
        }
        Result<void> part_end() override { return {}; }
    } collect;
    // The boundary is given without the two dashes that precede it in the body.
    MultipartStream reader("XyZ");
    // `substr` shortens the last piece to what is left. `piece` must not be 0, or `at` would never
    // advance.
    for (size_t at = 0; at < body.size(); at += piece) {
        auto fed = reader.feed(body.substr(at, piece), collect);
        // Reading stops at the first fault, and `finish` is not called after it, so at most one
        // error entry is added and it is the last.
        if (!fed.ok()) {
            collect.parts.push_back("error: " + fed.error().text);
            return collect.parts;
        }
    }
    // Faults that show only once the input has ended, such as a part without a closing boundary,
    // come from `finish`.
    if (auto finished = reader.finish(); !finished.ok())
        collect.parts.push_back("error: " + finished.error().text);
    return collect.parts;
}

TEST(HttpMultipart, ReadsPartsInPiecesOfAnySize)
{
    // The line break before a delimiter belongs to the delimiter, so the first part's data ends at
    // `--XyY`, which differs from the boundary in its last letter. Blanks may follow a boundary,
    // header names match in any case, and a parameter may be unquoted. The third part is empty and
    // the fourth has no headers at all. The text before the first and after the closing delimiter
    // is dropped.
    std::string body = "preamble\r\n--XyZ\r\n"
                       "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\scans\\Book.PDF\"\r\n"
                       "Content-Type: application/pdf\r\n\r\n"
                       "%PDF\r\n--X not yet\r\n--XyY"
                       "\r\n--XyZ \t\r\n"
                       "content-disposition: form-data; name=json\r\n\r\n"
                       "{\"ocr.language\":\"books\"}\r\n"
                       "--XyZ\r\n"
                       "Content-Disposition: form-data; filename*=UTF-8''%E8%97%8F.txt; name=\"f\"\r\n\r\n"
                       "\r\n--XyZ\r\n\r\n\r\n"
                       "--XyZ--\r\nepilogue --XyZ\r\n";
    // A delimiter split across pieces anywhere is still a delimiter, and data
    // that only begins like one is data.
    for (size_t piece : { 1, 2, 3, 7, 64, 100000 }) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(read_parts(body, piece), (std::vector<std::string> {
                                               "file|C:\\scans\\Book.PDF|%PDF\r\n--X not yet\r\n--XyY",
                                               "json|<none>|{\"ocr.language\":\"books\"}",
                                               "f|藏.txt|",
                                               "<none>|<none>|",
                                           }));
    }

    std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    struct Fault {
        std::string body;
        std::string error;
    };
    const Fault faults[] = {
        { head + "abc", "error: incomplete multipart stream: a part has no closing boundary" },
        { "--XyZ\r\nContent-Disposition: form", "error: incomplete multipart stream: the part headers do not end" },
        { "nothing here", "error: incomplete multipart stream: no opening boundary" },
        { "--XyZ\r\nno colon\r\n\r\n\r\n--XyZ--", "error: malformed multipart stream: a part header without a colon" },
        { "--XyZ", "error: incomplete multipart stream" },
        { "--XyZx\r\n", "error: malformed multipart stream: no line break after the boundary" },
        { "--XyZ\r\nX-Long: " + std::string(20000, 'a'), "error: malformed multipart stream: a part header is too long" },
    };
    for (auto const& fault : faults) {
        SCOPED_TRACE(fault.body.substr(0, 60));
        // Only the last entry is compared, since parts that began before the fault are listed
        // ahead of it: `head` followed by `abc` first yields an entry for `file` and then the
        // error.
        EXPECT_EQ(read_parts(fault.body, 5).back(), fault.error);
    }
}

TEST(HttpMultipart, BoundaryAndTextOfParts)
{
    // The type and the parameter name match in any case, and quotes are removed while the space
    // inside them stays. An empty boundary counts as none, and other multipart types are refused
    // even with a boundary.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; Boundary=\"a b\""), "a b");
    EXPECT_FALSE(multipart_boundary("multipart/form-data"));
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
    EXPECT_FALSE(multipart_boundary("multipart/mixed; boundary=abc"));
    EXPECT_FALSE(multipart_boundary(""));

    EXPECT_EQ(decode_part_text("{\"a\":\"藏\"}", ""), "{\"a\":\"藏\"}");
    EXPECT_EQ(decode_part_text("\xEF\xBB\xBFx", ""), "x");
    // The length is passed because the text contains zero bytes, at which a plain literal would
    // end. After the mark FF FE the pairs are little-endian: 7B 00, 40 0F and 7D 00 read as `{`,
    // U+0F40 and `}`. The next case has no mark and takes its big-endian order from the charset.
    EXPECT_EQ(decode_part_text(std::string("\xFF\xFE{\0\x40\x0F}\0", 8), ""), "{ཀ}");
    EXPECT_EQ(decode_part_text(std::string("\0{\x0F\x40\0}", 6), "application/json; charset=UTF-16BE"), "{ཀ}");
    EXPECT_EQ(decode_part_text("caf\xE9", "text/plain; charset=iso-8859-1"), "café");
    // An unknown charset falls back to UTF-8, where a lone E9 is an unfinished character and is
    // replaced.
    EXPECT_EQ(decode_part_text("caf\xE9", "text/plain; charset=unknown"), "caf\uFFFD");
}

TEST(HttpUpload, NameKindAndMode)
{
    // Both kinds of slash separate folders, whichever system the client runs on, and only the last
    // component is kept. A trailing slash therefore leaves an empty name, which is not the same as
    // no name: that becomes `upload`.
    EXPECT_EQ(upload_job_name("C:\\scans\\Book.PDF"), "Book.PDF");
    EXPECT_EQ(upload_job_name("dir/page.jpg"), "page.jpg");
    EXPECT_EQ(upload_job_name("scans/"), "");
    EXPECT_EQ(upload_job_name(" a b.png "), " a b.png ");
    EXPECT_EQ(upload_job_name(std::nullopt), "upload");
    // Control characters would cut or break every name made from the job's.
    EXPECT_EQ(upload_job_name(std::string("a\0b.png", 7)), "ab.png");
    EXPECT_EQ(upload_job_name("scan\r\n1\x7F.png"), "scan1.png");
    // A byte that is not valid UTF-8 is replaced rather than removed, unlike the control
    // characters above.
    EXPECT_EQ(upload_job_name("dir/\xFF.png"), "\uFFFD.png");

    struct Case {
        std::string options;
        OcrMode mode;
    };
    // Only the exact values `books` and `paddle` under the flat key `ocr.language` choose Books.
    // Any other value, type or document shape listed here falls back to Tibetan without an error.
    std::vector<Case> cases = {
        { R"({"ocr.language":"books"})", OcrMode::Books },
        { R"({"ocr.language":"paddle"})", OcrMode::Books },
        { R"({"ocr.language":"Books"})", OcrMode::Tibetan },
        { R"({"ocr.language":"tibetan"})", OcrMode::Tibetan },
        { R"({"ocr.language":"vl"})", OcrMode::Tibetan },
        { R"({"ocr.language":1})", OcrMode::Tibetan },
        { R"({"ocr":{"language":"books"}})", OcrMode::Tibetan },
        { R"(["books"])", OcrMode::Tibetan },
        { "null", OcrMode::Tibetan },
    };
    for (auto const& c : cases)
        EXPECT_EQ(upload_mode(Json::parse(c.options)), c.mode) << c.options;
}

TEST(HttpExport, StemOfTheJobName)
{
    // Only the last extension is removed, and a leading dot does not start one. A trailing slash
    // is skipped, so `scans/` gives `scans`, where `upload_job_name` gives an empty string. Names
    // that leave nothing usable, such as `..` or a bare drive, become `ocr`.
    std::vector<std::pair<std::string, std::string>> cases = {
        { "scan.part.pdf", "scan.part" },
        { "notes", "notes" },
        { ".scan", ".scan" },
        { "a.", "a" },
        { "", "ocr" },
        { "/", "ocr" },
        { "\\\\", "ocr" },
        { ".", "ocr" },
        { "..", "ocr" },
        { "a/..", "ocr" },
        { "a/.", "a" },
        { "C:\\scans\\Book.PDF", "Book" },
        { "C:", "ocr" },
        { "dir/sub\\page.jpg", "page" },
        { "scans/", "scans" },
        { "藏文 (1).pdf", "藏文 (1)" },
    };
    for (auto const& [name, stem] : cases)
        EXPECT_EQ(export_stem(name), stem) << name;
}

TEST(HttpExport, LongStemsAreCutBetweenCharacters)
{
    const std::string ka = "ཀ"; // three bytes
    auto repeat = [](const std::string& piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    // The expected stems below are computed from this limit, which counts bytes, so a changed
    // limit stops the test here instead of failing row after row.
    ASSERT_EQ(longest_export_stem, 217u);
    struct Case {
        std::string name;
        std::string stem;
    };
    // With three-byte characters, 72 take 216 bytes and a 73rd would pass 217. One leading letter
    // fills the limit exactly, 1 + 216; two leave room for 71, as 2 + 216 is 218. For the
    // four-byte emoji, 1 + 54 × 4 is again 217. The extension is removed before the cut, so 217
    // letters and `.pdf` lose nothing else.
    const Case cases[] = {
        { repeat("x", 217) + ".pdf", repeat("x", 217) },
        { repeat("x", 218) + ".pdf", repeat("x", 217) },
        { "dir/" + repeat("x", 300), repeat("x", 217) },
        // 255 bytes: 72 whole characters are kept.
        { repeat(ka, 83) + "-1.pdf", repeat(ka, 72) },
        // The limit falls inside a character, which is left out whole.
        { "a" + repeat(ka, 83) + ".pdf", "a" + repeat(ka, 72) },
        { "ab" + repeat(ka, 83) + ".pdf", "ab" + repeat(ka, 71) },
        { "abc" + repeat(ka, 83) + ".pdf", "abc" + repeat(ka, 71) },
        { repeat("新", 100) + ".txt", repeat("新", 72) },
        { "a" + repeat("😀", 70) + ".txt", "a" + repeat("😀", 54) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stem = export_stem(c.name);
        EXPECT_EQ(stem, c.stem);
        EXPECT_TRUE(is_valid_utf8(stem));
    }
}

TEST(HttpExport, TextRenderings)
{
    // The first page has quotes, a comma and a line break in its text and a control character in
    // its lines, which each format has to treat in its own way. The second is a failed page
    // without text or lines, and it still appears in all three outputs.
    std::vector<PageResult> pages = {
        make_page(1, JobState::Done, "say \"ཀ\", then\r\nmore", Json::parse(R"([{"text":"a\u0001\"","bbox":{"x":1.0,"y":2}}])")),
        make_page(2, JobState::Failed, ""),
    };
    EXPECT_EQ(render_page_blocks(pages), "[Page 1]\nsay \"ཀ\", then\r\nmore\n\n[Page 2]\n");
    // The text is quoted even when empty, inner quotes are doubled and the line break stays raw
    // inside the quotes. Rows are separated by a newline with none after the last, while the
    // header keeps its own even without pages.
    EXPECT_EQ(render_pages_csv(pages), "page,text\n1,\"say \"\"ཀ\"\", then\r\nmore\"\n2,\"\"");
    // Line breaks inside the text are escaped, so each page stays on one line. Numbers keep their
    // form, 1.0 beside 2, and a page without lines has null there.
    EXPECT_EQ(render_pages_jsonl(pages),
        "{\"lines\":[{\"bbox\":{\"x\":1.0,\"y\":2},\"text\":\"a\\u0001\\\"\"}],\"page\":1,\"text\":\"say \\\"ཀ\\\", "
        "then\\r\\nmore\"}\n{\"lines\":null,\"page\":2,\"text\":\"\"}");
    EXPECT_EQ(render_page_blocks({}), "");
    EXPECT_EQ(render_pages_csv({}), "page,text\n");
    EXPECT_EQ(render_pages_jsonl({}), "");
}

TEST(HttpDownload, FilenameStarEncoding)
{
    // Each UTF-8 byte outside the unreserved set is escaped on its own, so one Chinese character
    // becomes three escapes. Parentheses are escaped as well, and a space becomes `%20`, not a
    // plus sign.
    EXPECT_EQ(encode_filename_star("藏文 (1).txt"), "%E8%97%8F%E6%96%87%20%281%29.txt");
    EXPECT_EQ(encode_filename_star("Az09-._~"), "Az09-._~");
    // The percent sign is escaped too; otherwise a name that already contains something like `%20`
    // would decode to a different one.
    EXPECT_EQ(encode_filename_star("a\"b;c%"), "a%22b%3Bc%25");
}

} // namespace
} // namespace kelpa
