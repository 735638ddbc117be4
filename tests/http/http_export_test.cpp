// POST /api/doc/download and GET /api/doc/download/{key} against the stand-in engine.

#include "http_test_support.h"

#include "base/ids.h"
#include "base/text.h"

#include <curl/curl.h>

#include <ctime>

namespace kelpa {
namespace {

using testing::ApiFixture;
using testing::folder_names;

// A done job of two pages; page 2 has empty text.
JobRecord add_done_job(ApiFixture& api, std::string id, std::string name)
{
    auto job = api.add_job(id, JobState::Done, { "say \"ཀ\"", "" }, std::move(name));
    api.edit(id, [](JobRecord& record) {
        record.text = "say \"ཀ\"";
        // One line has a box of whole numbers and a fraction, the other is blank and has no box.
        // JSONL exports keep both as they are, while the PDF call carries just the boxed one. Page
        // 2 gets no lines.
        record.pages[0].lines = Json::parse(R"([{"text":"say","bbox":{"x":1,"y":2,"w":30,"h":4.5}},{"text":" "}])");
    });
    return job;
}

struct Download {
    int status { 0 };
    std::string content_type;
    std::string disposition;
    std::string length;
    std::string body;
};

// The path of a download link, which must be a whole address on the port the
// API serves: "http://127.0.0.1:<port>/api/doc/download/<key>".
std::string path_of(const ApiFixture& api, const std::string& link)
{
    auto origin = "http://127.0.0.1:" + std::to_string(api.api->port());
    EXPECT_TRUE(link.starts_with(origin + "/api/doc/download/")) << link;
    return link.starts_with(origin) ? link.substr(origin.size()) : link;
}

// Takes a whole link or a bare path. Bare paths go out as they are, which lets tests ask for keys
// that no export gave out; whole links go through path_of, which also checks their origin.
Download fetch(const ApiFixture& api, const std::string& link)
{
    auto path = link.starts_with("/") ? link : path_of(api, link);
    auto result = api.client().Get(path.c_str());
    if (!result)
        return {};
    return { result->status, result->get_header_value("Content-Type"), result->get_header_value("Content-Disposition"),
        result->get_header_value("Content-Length"), result->body };
}

// Entry names of a stored ZIP, in the order of its local headers.
std::vector<std::string> zip_names(std::string_view zip)
{
    std::vector<std::string> names;
    size_t at = 0;
    // Each round stands at a local header: 30 fixed bytes, then the name, the extra field and the
    // data. The walk ends at the first other signature, as at the central directory, or when fewer
    // than 30 bytes are left.
    while (at + 30 <= zip.size() && zip.substr(at, 4) == "PK\x03\x04") {
        // Numbers are little-endian. The casts keep bytes from 0x80 up from turning negative where
        // char is signed; the bytes 0x34 0x12 give 0x1234.
        auto u16 = [&](size_t offset) { return static_cast<unsigned char>(zip[offset]) | static_cast<unsigned char>(zip[offset + 1]) << 8; };
        auto u32 = [&](size_t offset) {
            return static_cast<size_t>(u16(offset)) | static_cast<size_t>(u16(offset + 2)) << 16;
        };
        // Offset 26 holds the name length, 28 the extra field length and 18 the compressed size,
        // which for a stored entry is the size of its data. The sizes must stand in the local
        // header itself; entries that put them after the data could not be walked this way.
        size_t name_length = u16(at + 26);
        size_t size = u32(at + 18);
        names.emplace_back(zip.substr(at + 30, name_length));
        // For scan.part.txt of TextTypesAndArchives, with 13 bytes of name, 29 of text and no
        // extra field, the next header is at 30 + 13 + 0 + 29 = 72.
        at += 30 + name_length + u16(at + 28) + size;
    }
    return names;
}

TEST(HttpExport, OneTypeGivesItsFile)
{
    ApiFixture api;
    add_done_job(api, "job_a", "藏文 (1).pdf");
    // No list, an empty list, a list without a single string and a value that is no array all
    // count as no choice, and the plain text is made.
    for (auto const& request : std::vector<Json> {
             { { "id", "job_a" } },
             { { "id", "job_a" }, { "file_types", Json::array() } },
             { { "id", "job_a" }, { "file_types", { 1, 2 } } },
             { { "id", "job_a" }, { "file_types", "txt" } },
         }) {
        SCOPED_TRACE(request.dump());
        auto result = api.post_json("/api/doc/download", request.dump());
        auto answer = api.answer_of(result);
        EXPECT_EQ(dump_compact(answer), result->body);
        ASSERT_EQ(answer["code"], 100) << answer;
        EXPECT_EQ(answer.size(), 3u);
        // The extension of the job's name gives way to that of the type: .pdf goes and .plain.txt
        // comes. Space and brackets stay in the name.
        EXPECT_EQ(answer["name"], "藏文 (1).plain.txt");
        auto link = path_of(api, answer["data"].get<std::string>());
        ASSERT_TRUE(link.starts_with("/api/doc/download/"));
        // "/api/doc/download/" is 18 characters long, so the rest is the bare key.
        EXPECT_TRUE(is_record_id(link.substr(18), "")) << link;

        // Fetched as an attachment, as often as wanted.
        for (int round = 0; round < 2; ++round) {
            auto file = fetch(api, link);
            EXPECT_EQ(file.status, 200);
            EXPECT_EQ(file.content_type, "application/octet-stream");
            EXPECT_EQ(file.body, "say \"ཀ\"");
        }
    }
    // Exports under one name leave one file: a later export writes over the earlier one.
    EXPECT_EQ(folder_names(api.job_dir("job_a") / "export"), (std::vector<std::string> { "藏文 (1).plain.txt" }));

    // The name travels percent-encoded (the client library decodes header
    // values, so the answer is read as sent).
    auto link = path_of(api, api.post("/api/doc/download", { { "id", "job_a" } })["data"].get<std::string>());
    auto raw = testing::raw_exchange(api.api->port(),
        "GET " + link + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.api->port()) + "\r\nConnection: close\r\n\r\n");
    // The first character is the three UTF-8 bytes E8 97 8F and becomes %E8%97%8F; the space
    // becomes %20 and the brackets %28 and %29, while letters, digits and dots stay as they are.
    EXPECT_NE(raw.find("\r\nContent-Disposition: attachment; filename*=UTF-8''%E8%97%8F%E6%96%87%20%281%29.plain.txt\r\n"),
        std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);

    // A requested range is not honoured: the whole file comes, as status 200.
    for (auto const& range : { "bytes=0-3", "bytes=2-", "bytes=-1", "bytes=0-1,3-4" }) {
        SCOPED_TRACE(range);
        // The forms tried are a closed range, an open end, a count from the end and two ranges at
        // once.
        auto ranged = api.client().Get(link.c_str(), httplib::Headers { { "Range", range } });
        ASSERT_TRUE(ranged);
        EXPECT_EQ(ranged->status, 200);
        EXPECT_EQ(ranged->body, "say \"ཀ\"");
        EXPECT_FALSE(ranged->has_header("Content-Range"));
        EXPECT_EQ(ranged->get_header_value("Content-Type"), "application/octet-stream");
    }
}

TEST(HttpExport, TextTypesAndArchives)
{
    ApiFixture api;
    add_done_job(api, "job_a", "scan.part.pdf");
    // The 7 is passed over as it is no string. Four types remain, and more than one file is
    // answered with an archive.
    auto answer = api.post("/api/doc/download", { { "id", "job_a" }, { "file_types", { "txt", "csv", 7, "jsonl", "md" } } });
    ASSERT_EQ(answer["code"], 100) << answer;
    EXPECT_EQ(answer["name"], "scan.part.zip");
    auto zip = fetch(api, answer["data"]);
    EXPECT_EQ(zip.disposition, "attachment; filename*=UTF-8''scan.part.zip");
    // The entries stand in the order the types were asked for, not by name.
    EXPECT_EQ(zip_names(zip.body), (std::vector<std::string> { "scan.part.txt", "scan.part.csv", "scan.part.jsonl", "scan.part.md" }));
    auto folder = api.job_dir("job_a") / "export";
    EXPECT_EQ(folder_names(folder),
        (std::vector<std::string> { "scan.part.csv", "scan.part.jsonl", "scan.part.md", "scan.part.txt", "scan.part.zip" }));
    EXPECT_EQ(testing::file_text(folder / "scan.part.txt"), "[Page 1]\nsay \"ཀ\"\n\n[Page 2]\n");
    // Both texts are quoted, even the empty one, and a quote inside is doubled. No line break
    // follows the last row.
    EXPECT_EQ(testing::file_text(folder / "scan.part.csv"), "page,text\n1,\"say \"\"ཀ\"\"\"\n2,\"\"");
    // One object for each page, parted by a single line break with none at the end. Numbers keep
    // their form here: w is 30, not 30.0 as in the PDF call.
    EXPECT_EQ(testing::file_text(folder / "scan.part.jsonl"),
        "{\"lines\":[{\"bbox\":{\"h\":4.5,\"w\":30,\"x\":1,\"y\":2},\"text\":\"say\"},{\"text\":\" \"}],\"page\":1,\"text\":"
        "\"say \\\"ཀ\\\"\"}\n{\"lines\":null,\"page\":2,\"text\":\"\"}");

    // Entries are dated by their files (MS-DOS date and time in the local time zone).
    auto u16 = [&](size_t offset) { return static_cast<unsigned>(static_cast<unsigned char>(zip.body[offset]) | static_cast<unsigned char>(zip.body[offset + 1]) << 8); };
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    // The date is the 16-bit number at offset 12 of a local header, and the first header starts at
    // byte 0 of the archive.
    unsigned date = u16(12);
    // The upper seven bits count years from 1980 and tm_year counts them from 1900, hence the 80:
    // for 2030 both sides are 130 - 80 = 50.
    EXPECT_EQ(date >> 9, static_cast<unsigned>(local.tm_year - 80)) << date;
    EXPECT_GE(date & 0x1F, 1u);

    // Each type keeps its own file and its own entry: the page-marked text
    // and the plain text, the layered PDF and the one-layer PDF; a type asked
    // for twice is made once.
    fs::create_directories(api.job_dir("job_a") / "pages");
    for (auto page : { "page-001.jpg", "page-002.jpg" })
        ASSERT_TRUE(write_file(api.job_dir("job_a") / "pages" / page, "jpeg"));
    auto each = api.post("/api/doc/download",
        { { "id", "job_a" }, { "file_types", { "txt", "txtPlain", "pdfLayered", "pdfOneLayer", "txt" } } });
    auto each_zip = fetch(api, each["data"]).body;
    EXPECT_EQ(zip_names(each_zip),
        (std::vector<std::string> { "scan.part.txt", "scan.part.plain.txt", "scan.part.pdf", "scan.part.one-layer.pdf" }));
    EXPECT_EQ(testing::file_text(folder / "scan.part.txt"), "[Page 1]\nsay \"ཀ\"\n\n[Page 2]\n");
    EXPECT_EQ(testing::file_text(folder / "scan.part.plain.txt"), "say \"ཀ\"");
}

TEST(HttpExport, StemsOfJobNames)
{
    ApiFixture api;
    // A leading dot starts no extension, so .scan stays whole. A Windows path loses its folders,
    // and an extension in capitals goes too. The empty name and ".." leave nothing usable and fall
    // back to ocr.
    for (auto const& [name, file] : std::vector<std::pair<std::string, std::string>> {
             { ".scan", ".scan.plain.txt" }, { "", "ocr.plain.txt" }, { "C:\\in\\Book.PDF", "Book.plain.txt" }, { "..", "ocr.plain.txt" } }) {
        auto id = "job_" + std::to_string(std::hash<std::string> {}(name));
        add_done_job(api, id, name);
        auto answer = api.post("/api/doc/download", { { "id", id } });
        EXPECT_EQ(answer["name"], file) << name;
        EXPECT_EQ(folder_names(api.job_dir(id) / "export"), (std::vector<std::string> { file }));
    }
}

// A client's file name of the longest a file name may be: every type, alone and
// together, is written under a shortened stem and downloaded.
TEST(HttpExport, TheLongestClientFileNameFitsEveryTextType)
{
    ApiFixture api;
    const std::string name = testing::long_tibetan_file_name();
    ASSERT_EQ(name.size(), 255u);
    // 72 whole characters: 216 bytes, cut between two characters.
    const std::string stem = name.substr(0, 216);
    // The limit is 217 bytes, yet the stem has 216: 72 characters of three bytes make 216, and a
    // 73rd would end at 219.
    ASSERT_EQ(longest_export_stem, 217u);
    add_done_job(api, "job_long", name);
    auto folder = api.job_dir("job_long") / "export";

    // An empty list of entries marks a request for one type, which is answered with the file
    // itself instead of an archive.
    struct Case {
        std::vector<std::string> types;
        std::string download;
        std::vector<std::string> entries; // of the archive
    };
    const Case cases[] = {
        { { "md" }, stem + ".md", {} },
        { { "txt" }, stem + ".txt", {} },
        { { "txtPlain" }, stem + ".plain.txt", {} },
        { { "csv" }, stem + ".csv", {} },
        { { "jsonl" }, stem + ".jsonl", {} },
        { { "txt", "jsonl" }, stem + ".zip", { stem + ".txt", stem + ".jsonl" } },
        { { "md", "txt", "txtPlain", "csv", "jsonl" }, stem + ".zip",
            { stem + ".md", stem + ".txt", stem + ".plain.txt", stem + ".csv", stem + ".jsonl" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.types.back() + " of " + std::to_string(c.types.size()));
        auto answer = api.post("/api/doc/download", { { "id", "job_long" }, { "file_types", c.types } });
        ASSERT_EQ(answer["code"], 100) << answer;
        EXPECT_EQ(answer["name"], c.download);
        auto file = fetch(api, answer["data"]);
        EXPECT_EQ(file.status, 200);
        if (c.entries.empty()) {
            EXPECT_EQ(file.body, testing::file_text(folder / c.download));
        } else {
            EXPECT_EQ(zip_names(file.body), c.entries);
        }
    }
    for (auto const& written : folder_names(folder)) {
        EXPECT_TRUE(is_valid_utf8(written)) << written;
        EXPECT_TRUE(written.starts_with(stem)) << written;
        // The longest of them is the plain text with 216 + 10 = 226 bytes.
        EXPECT_LE(written.size(), 255u) << written;
    }
}

TEST(HttpExport, Refusals)
{
    ApiFixture api;
    add_done_job(api, "job_a", "a.pdf");
    api.add_job("job_running", JobState::Running, { "" });
    api.add_job("job_failed", JobState::Failed, { "" });
    struct Case {
        Json request;
        std::string data;
    };
    // A body that is an array, or an id that is empty or a number, counts as no id. Ids are
    // matched exactly, so a leading space makes job_a unknown, and type names keep their case, so
    // TXT is not txt.
    std::vector<Case> cases = {
        { Json::object(), "缺少 id 参数" },
        { { { "id", "" } }, "缺少 id 参数" },
        { { { "id", 3 } }, "缺少 id 参数" },
        { Json::array({ "job_a" }), "缺少 id 参数" },
        { { { "id", " job_a" } }, "任务不存在" },
        { { { "id", "job_running" } }, "任务尚未成功结束" },
        { { { "id", "job_failed" } }, "任务尚未成功结束" },
        { { { "id", "job_a" }, { "file_types", { "TXT" } } }, "暂不支持导出格式：TXT" },
        { { { "id", "job_a" }, { "file_types", { "md", "docx" } } }, "暂不支持导出格式：docx" },
    };
    for (auto const& c : cases) {
        auto result = api.post_json("/api/doc/download", c.request.dump());
        auto answer = api.answer_of(result);
        EXPECT_EQ(answer, Json({ { "code", 902 }, { "data", c.data } })) << c.request;
    }
    // Files of earlier types stay when a later type is refused.
    EXPECT_EQ(folder_names(api.job_dir("job_a") / "export"), (std::vector<std::string> { "a.md" }));
    // A job that is refused for its state gets no export folder.
    EXPECT_FALSE(fs::exists(api.job_dir("job_running") / "export"));

    // A text file that cannot be written is left out; none written is a failure.
    fs::create_directories(api.job_dir("job_a") / "export" / "a.plain.txt");
    // A folder that stands at the name of the file makes the write fail, whatever rights the tests
    // run with.
    fs::create_directories(api.job_dir("job_a") / "export" / "a.txt");
    EXPECT_EQ(api.post("/api/doc/download", { { "id", "job_a" } }), Json({ { "code", 902 }, { "data", "没有生成任何文件" } }));
    // txt is blocked and csv is not, so one file remains, and it is answered as itself rather than
    // as an archive of one.
    auto partly = api.post("/api/doc/download", { { "id", "job_a" }, { "file_types", { "txt", "csv" } } });
    EXPECT_EQ(partly["name"], "a.csv");
    EXPECT_EQ(fetch(api, partly["data"]).body, "page,text\n1,\"say \"\"ཀ\"\"\"\n2,\"\"");
}

TEST(HttpExport, PdfThroughTheEngine)
{
    ApiFixture api;
    add_done_job(api, "job_a", "a.pdf");

    // A missing page image stops both PDF types before the engine is asked; a
    // folder in its place is no image either.
    auto second = api.job_dir("job_a") / "pages" / "page-002.jpg";
    fs::create_directories(api.job_dir("job_a") / "pages");
    ASSERT_TRUE(write_file(api.job_dir("job_a") / "pages" / "page-001.jpg", "jpeg"));
    for (bool folder : { false, true }) {
        if (folder)
            fs::create_directories(second);
        for (auto type : { "pdfLayered", "pdfOneLayer" }) {
            auto answer = api.post("/api/doc/download", { { "id", "job_a" }, { "file_types", { type } } });
            EXPECT_EQ(answer, Json({ { "code", 902 }, { "data", "页面图片缺失，无法生成 PDF" } })) << folder;
        }
    }
    EXPECT_TRUE(api.calls().empty());

    fs::remove(second);
    ASSERT_TRUE(write_file(second, "jpeg"));
    auto answer = api.post("/api/doc/download", { { "id", "job_a" }, { "file_types", { "pdfOneLayer" } } });
    ASSERT_EQ(answer["code"], 100) << answer;
    EXPECT_EQ(answer["name"], "a.one-layer.pdf");
    EXPECT_EQ(fetch(api, answer["data"]).body, "%PDF-1.4 fake");
    auto calls = api.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "export.pdf");
    auto pages = api.job_dir("job_a") / "pages";
    // Compared as text because Json takes 1 and 1.0 for equal, while their texts differ. The lists
    // run in step, one entry for each page: the blank line without a box is dropped, and page 2
    // gives an empty list of boxes and an empty text.
    EXPECT_EQ(dump_compact(calls[0].params),
        dump_compact(Json {
            { "boxes", Json::array({ Json::array({ { { "h", 4.5 }, { "text", "say" }, { "w", 30.0 }, { "x", 1.0 }, { "y", 2.0 } } }), Json::array() }) },
            { "images", { (pages / "page-001.jpg").native(), (pages / "page-002.jpg").native() } },
            { "output", (api.job_dir("job_a") / "export" / "a.one-layer.pdf").native() },
            { "texts", { "say \"ཀ\"", "" } },
        }));
    // Whole numbers of the boxes went out as floats.
    EXPECT_NE(testing::file_text(api.engine_dir() / "calls.jsonl").find("\"x\": 1.0"), std::string::npos);

    api.behave({ { "fail", { { "export.pdf", { { "code", "EXPORT_FONT_MISSING" }, { "message", "缺少字体" } } } } } });
    // Nothing blocks the md file, but an engine failure fails the whole request and its message
    // becomes the answer. That differs from text files, where one that cannot be written is left
    // out.
    auto failed = api.post("/api/doc/download", { { "id", "job_a" }, { "file_types", { "md", "pdfLayered" } } });
    EXPECT_EQ(failed, Json({ { "code", 902 }, { "data", "缺少字体" } }));
}

// Write callback for libcurl. It may be called several times for one body, so each piece is
// appended; returning a number other than the size * count bytes given would end the transfer with
// an error.
size_t collect_body(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// What a client of the interface does with the answer: it hands `data` as it is
// to an HTTP library and fetches it.
TEST(HttpDownload, TheLinkIsAWholeAddressThatAPlainClientFetches)
{
    ApiFixture api;
    add_done_job(api, "job_a", "a.pdf");
    auto link = api.post("/api/doc/download", { { "id", "job_a" } })["data"].get<std::string>();
    const std::string prefix = "http://127.0.0.1:" + std::to_string(api.api->port()) + "/api/doc/download/";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    EXPECT_TRUE(is_record_id(link.substr(prefix.size()), "")) << link;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    ASSERT_TRUE(curl);
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, link.c_str());
    // "*" turns proxies off for all hosts, so that proxy settings in the environment cannot lead
    // the request away from 127.0.0.1.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, static_cast<void*>(&body));
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "say \"ཀ\"");

    // A HEAD answer does not offer ranges, which are never served.
    auto head = testing::raw_exchange(api.api->port(),
        "HEAD " + link.substr(prefix.size() - 18) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.api->port())
            + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    // Both checks are needed: a "bytes" header sent next to a "none" one would pass the second
    // check alone.
    EXPECT_EQ(head.find("Accept-Ranges: bytes"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept-Ranges: none\r\n"), std::string::npos) << head;
}

TEST(HttpDownload, UnknownAndStaleKeys)
{
    ApiFixture api;
    add_done_job(api, "job_a", "a.pdf");
    auto link = path_of(api, api.post("/api/doc/download", { { "id", "job_a" } })["data"].get<std::string>());
    auto key = link.substr(18);
    std::string upper = key;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Keys are looked up, never turned into paths.
    for (auto const& path : std::vector<std::string> {
             "/api/doc/download/" + upper,
             "/api/doc/download/0123456789abcdef0123456789abcdef",
             "/api/doc/download/..%2F..%2F..%2Fetc%2Fpasswd",
             "/api/doc/download/%2Fetc%2Fpasswd",
             "/api/doc/download/" + key + "%20",
         }) {
        auto file = fetch(api, path);
        EXPECT_EQ(file.status, 404) << path;
        EXPECT_EQ(file.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(file.body, "下载链接不存在或已过期");
    }
    EXPECT_EQ(fetch(api, "/api/doc/download/../../etc/passwd").status, 404);

    // Cleared with its job: the key stays, the file is gone.
    EXPECT_EQ(api.get("/api/doc/clear/job_a")["code"], 100);
    auto stale = fetch(api, link);
    // The status is the same as for an unknown key, but the text differs: here the key was found
    // and reading its file failed.
    EXPECT_EQ(stale.status, 404);
    EXPECT_EQ(stale.body, "文件读取失败：No such file or directory (os error 2)");
}

TEST(HttpDownload, EmptyFile)
{
    ApiFixture api;
    // No pages, so the JSONL export has no rows and its file is empty. Having nothing in it does
    // not count as a failure to write.
    api.add_job("job_empty", JobState::Done, {}, "empty");
    auto answer = api.post("/api/doc/download", { { "id", "job_empty" }, { "file_types", { "jsonl" } } });
    auto file = fetch(api, answer["data"]);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "");
    EXPECT_EQ(file.length, "0");
    EXPECT_EQ(file.disposition, "attachment; filename*=UTF-8''empty.jsonl");
}

} // namespace
} // namespace kelpa
