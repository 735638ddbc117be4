/*
 * Checks the read-only questions a client can ask of a job store: the job list, a single job, and
 * a page's image as a data URL, as a file path or as an HTTP-like response. QueryTest fills a
 * store with jobs of two profiles and a few image files, then each test asks as "local" and
 * compares the exact JSON, error text or response. A lookup has to get past the job's existence
 * and owner before a page file matters. The final test covers the splitting of a request path into
 * id and page, which needs no store.
 */
#include "job_test_support.h"

#include "base/base64.h"
#include "jobs/jobs_internal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelpa {
namespace {

using testing::make_job;
using testing::make_page;
using testing::TempDir;

// This job has finished pages and images, the next belongs to another profile, and the third is
// queued without a pages folder. Together they separate "no image" from "not yours".
constexpr char job_id[] = "job_0000000000000000000000000000f001";
constexpr char other_id[] = "job_0000000000000000000000000000f002";
constexpr char unrendered_id[] = "job_0000000000000000000000000000f003";
// Not a real JPEG; the bytes only have to come back unchanged.
const std::string page_bytes("\xff\xd8\xff\xe0 page three \x00\x01\xff\xd9", 20);

class QueryTest : public ::testing::Test {
protected:
    QueryTest()
        : m_store(m_dir.path() / "jobs")
    {
        auto record = make_job(job_id, JobState::Done, "2024-05-01T08:30:00Z");
        record.pages = { make_page(1, JobState::Done, "ཀ"), make_page(2, JobState::Done, "ཁ"), make_page(3, JobState::Done, "ག") };
        record.total_pages = 3;
        // Runs after the pages are in place, since the done count comes from them. The list test
        // relies on it for its progress of 1.0.
        recount_job_progress(record);
        testing::insert_saved(m_store, record);
        testing::insert_saved(m_store, make_job(other_id, JobState::Done, "2024-06-01T00:00:00Z", "other"));
        testing::insert_saved(m_store, make_job(unrendered_id, JobState::Queued, "2024-05-02T00:00:00Z"));
        fs::create_directories(m_store.root() / job_id / "pages");
        // Pages 1 and 2 are listed in the record but get no file, so a listed page without an
        // image can be tested too.
        EXPECT_TRUE(write_file(m_store.root() / job_id / "pages" / "page-003.jpg", page_bytes));
        // Numbers are padded to at least three digits, not cut to three: 3 gives page-003 and 1000
        // gives page-1000.
        EXPECT_TRUE(write_file(m_store.root() / job_id / "pages" / "page-1000.jpg", "p1000"));
        // A file the job does not list is served all the same.
        EXPECT_TRUE(write_file(m_store.root() / job_id / "pages" / "page-009.jpg", "p9"));
    }

    TempDir m_dir;
    JobStore m_store;
};

TEST_F(QueryTest, ListAndGet)
{
    auto list = list_jobs(m_store, "local");
    ASSERT_TRUE(list);
    auto parsed = Json::parse(*list);
    // Three jobs are stored, but the one of the other profile must not be listed.
    ASSERT_EQ(parsed.size(), 2u);
    // Newest first: 2 May comes before 1 May.
    EXPECT_EQ(parsed[0]["id"], unrendered_id);
    EXPECT_EQ(parsed[1]["id"], job_id);
    EXPECT_EQ(parsed[1]["progress"], 1.0);
    EXPECT_EQ(*list, job_summaries_to_json(list_job_summaries(m_store, "local")));
    // An unknown profile is no error; it simply has no jobs.
    EXPECT_EQ(*list_jobs(m_store, "nobody"), "[]");

    auto job = get_job(m_store, "local", job_id);
    ASSERT_TRUE(job);
    auto record = parse_job_record(*job);
    ASSERT_TRUE(record);
    // Both sides are written out again, so the comparison covers the content and does not depend
    // on how get_job lays out its JSON.
    EXPECT_EQ(job_record_to_json(*record), job_record_to_json(*load_job(m_store, job_id, "local")));
    // Progress is worked out for summaries and is no part of the full record.
    EXPECT_FALSE(Json::parse(*job).contains("progress"));
    EXPECT_EQ(get_job(m_store, "local", other_id).error(), "任务属于其他用户");
    EXPECT_EQ(get_job(m_store, "local", "job_never_seen").error(), "任务不存在");
}

TEST_F(QueryTest, PageImageAndPath)
{
    auto const pages = m_store.root() / job_id / "pages";
    // Image and path are asked for with the same arguments and must succeed or fail together. A
    // missing page is worded differently by each, hence two error columns, while job errors are
    // the same in both.
    struct Case {
        std::string_view id;
        uint32_t index;
        std::optional<std::string> image; // the data URL's JSON text, or none
        std::string_view image_error;
        std::string_view path_error;
    };
    // The result is JSON text, so the quotes belong to it. Base64 has no characters that JSON
    // would have to escape.
    auto data_url = [](std::string_view bytes) { return "\"data:image/jpeg;base64," + base64_encode(bytes) + "\""; };
    for (auto const& c : std::initializer_list<Case> {
             { job_id, 3, data_url(page_bytes), "", "" },
             { job_id, 1000, data_url("p1000"), "", "" },
             { job_id, 9, data_url("p9"), "", "" },
             { job_id, 0, std::nullopt, "页面图片不存在", "页面不存在" },
             { job_id, 2, std::nullopt, "页面图片不存在", "页面不存在" },
             { unrendered_id, 1, std::nullopt, "页面图片不存在", "页面不存在" },
             { other_id, 1, std::nullopt, "任务属于其他用户", "任务属于其他用户" },
             { "job_never_seen", 1, std::nullopt, "任务不存在", "任务不存在" },
         }) {
        auto image = page_image(m_store, "local", c.id, c.index);
        auto path = page_path(m_store, "local", c.id, c.index);
        if (c.image) {
            ASSERT_TRUE(image) << c.id << " " << c.index;
            EXPECT_EQ(*image, *c.image);
            ASSERT_TRUE(path);
            EXPECT_EQ(Json::parse(*path), path_text(pages / page_image_name(c.index)));
        } else {
            ASSERT_FALSE(image) << c.id << " " << c.index;
            EXPECT_EQ(image.error(), c.image_error);
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), c.path_error);
        }
    }
    // A folder where the image should be is no image.
    fs::create_directories(pages / "page-004.jpg");
    EXPECT_EQ(page_image(m_store, "local", job_id, 4).error(), "页面图片不存在");
    EXPECT_EQ(page_path(m_store, "local", job_id, 4).error(), "页面不存在");
}

TEST_F(QueryTest, AnImageJobNotYetRenderedShowsItsStoredInputAsItsFirstPage)
{
    // The lengths are given explicitly because the WebP and TIFF samples contain zero bytes, at
    // which a plain C string would end.
    auto const png = std::string("\x89PNG\r\n\x1A\n rest of the image", 26);
    auto const webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    auto const tiff = std::string("II*\0 tiff", 9);
    struct Case {
        const char* label;
        SourceKind kind;
        std::string original; // empty: no stored input
        uint32_t index;
        std::string expected; // the data URL, or the error
    };
    // The stored input has no file extension, so the media type has to come from its first bytes.
    // The kind still counts: a PDF gives no image, and neither does a page other than the first.
    for (auto const& c : std::initializer_list<Case> {
             { "png input", SourceKind::Image, png, 1, "data:image/png;base64," + base64_encode(png) },
             { "jpeg input", SourceKind::Image, page_bytes, 1, "data:image/jpeg;base64," + base64_encode(page_bytes) },
             { "webp input", SourceKind::Image, webp, 1, "data:image/webp;base64," + base64_encode(webp) },
             // A TIFF the web view cannot draw, another page, a PDF, no input: no image.
             { "tiff input", SourceKind::Image, tiff, 1, "页面图片不存在" },
             { "second page", SourceKind::Image, png, 2, "页面图片不存在" },
             { "pdf input", SourceKind::Pdf, "%PDF-1.4", 1, "页面图片不存在" },
             { "no input", SourceKind::Image, "", 1, "页面图片不存在" },
         }) {
        auto record = make_job(unrendered_id, JobState::Failed, "2024-05-02T00:00:00Z");
        record.kind = c.kind;
        testing::insert_saved(m_store, record);
        auto original = m_store.root() / unrendered_id / "original";
        // Clears the input of the previous case, so that the case without input really has none.
        // Removing a file that is not there is no error.
        fs::remove(original);
        if (!c.original.empty()) {
            ASSERT_TRUE(write_file(original, c.original));
        }
        auto image = page_image(m_store, "local", unrendered_id, c.index);
        // Success and failure are folded into one string: the decoded data URL or the error text.
        EXPECT_EQ(image ? Json::parse(*image).get<std::string>() : image.error(), c.expected) << c.label;
    }
    // A rendered page image comes first.
    fs::create_directories(m_store.root() / unrendered_id / "pages");
    ASSERT_TRUE(write_file(m_store.root() / unrendered_id / "pages" / "page-001.jpg", "p1"));
    EXPECT_EQ(Json::parse(*page_image(m_store, "local", unrendered_id, 1)), "data:image/jpeg;base64," + base64_encode("p1"));
}

TEST_F(QueryTest, PagePathIsQuotedJsonText)
{
    TempDir odd;
    // The folder name has quotes and a backslash, which must be escaped in JSON. Parsing the
    // result has to give back the exact path; joining strings without escaping would fail here.
    JobStore store(odd.path() / "a \"quoted\" \\ folder");
    testing::insert_saved(store, make_job(job_id, JobState::Done));
    fs::create_directories(store.root() / job_id / "pages");
    ASSERT_TRUE(write_file(store.root() / job_id / "pages" / "page-001.jpg", "x"));
    auto path = page_path(store, "local", job_id, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(Json::parse(*path), path_text(store.root() / job_id / "pages" / "page-001.jpg"));
}

TEST_F(QueryTest, OcrPageScheme)
{
    const std::string j = job_id;
    std::string encoded_id;
    // Encodes each byte of the id, even letters that do not need it, as a percent sign and two
    // digits: "j" becomes %6A.
    for (char c : j)
        encoded_id += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    // Just one character is encoded here (%30 is "0"), so plain and encoded text are mixed in one
    // id.
    std::string lower_encoded = "/job_%30000000000000000000000000000f001/3";
    struct Case {
        std::string path;
        bool served;
    };
    // Slashes before the id and before the number may repeat, and an encoded slash splits like a
    // plain one. The number may have a plus sign or leading zeros but must fit 32 bits, so
    // 4294967296 is one too many. Dots that climb, control characters and a backslash are refused,
    // even when encoded.
    for (auto const& c : std::initializer_list<Case> {
             { "/" + j + "/3", true },
             { "/" + j + "/03", true },
             { "/" + j + "/+3", true },
             { "//" + j + "//3", true },
             { j + "/3", true },
             { "/" + encoded_id + "/3", true },
             { lower_encoded, true },
             { "/" + j + "%2F3", true },
             { "/" + j + "/%33", true },
             { "/" + j + "/1000", true },
             { "/" + j + "/0", false },
             { "/" + j + "/3/", false },
             { "/" + j, false },
             { "", false },
             { "/", false },
             { "/a/" + j + "/3", false },
             { "/../3", false },
             { "/" + j + "/../3", false },
             { "/..%2F" + j + "/3", false },
             { "/" + j + "..x/3", false },
             { "/%2E%2E/3", false },
             { "/" + j + "/-3", false },
             { "/" + j + "/3.0", false },
             { "/" + j + "/ 3", false },
             { "/" + j + "/4294967296", false },
             { "/" + j + "/++3", false },
             { "/%00/3", false },
             { "/" + j + "%00/3", false },
             { "/" + j + "%0A/3", false },
             { "/" + j + "%C2%85/3", false },
             { "/" + j + "%7F/3", false },
             { "/" + j + "%5C/3", false },
             { "/" + j + "%/3", false },
             { "/" + j + "%zz/3", false },
             { "/" + j + "/2", false }, // listed page, no image
             { "/" + std::string(other_id) + "/1", false },
             { "/job_never_seen/1", false },
         }) {
        auto response = serve_page_image(&m_store, "local", c.path);
        if (c.served) {
            EXPECT_EQ(response.status, 200) << c.path;
            EXPECT_EQ(response.headers,
                (std::vector<std::pair<std::string, std::string>> { { "Content-Type", "image/jpeg" }, { "Cache-Control", "max-age=600" } }))
                << c.path;
            // Two images are in play, and the end of the path tells which one is expected.
            EXPECT_EQ(response.body, c.path.ends_with("1000") ? "p1000" : page_bytes) << c.path;
        } else {
            // A malformed path, a missing image and a job of another profile get the same answer,
            // so a response does not reveal that a foreign job exists.
            EXPECT_EQ(response.status, 404) << c.path;
            EXPECT_EQ(response.headers,
                (std::vector<std::pair<std::string, std::string>> { { "Content-Type", "text/plain; charset=utf-8" } }))
                << c.path;
            EXPECT_EQ(response.body, "page not found") << c.path;
        }
    }
    // Before set-up there is no store: every path is not found.
    EXPECT_EQ(serve_page_image(nullptr, "local", "/" + j + "/3").status, 404);
}

TEST(PercentDecodePath, SplitsIdAndPage)
{
    struct Case {
        std::string_view path;
        std::optional<std::pair<std::string, uint32_t>> match;
    };
    // "/a%2fb/7" decodes to three parts and is no match. U+009F is the last control character of
    // its block and is refused, while U+00A0 right after it is accepted. An incomplete escape
    // stays as written, so "100%" keeps its percent sign.
    for (auto const& c : std::initializer_list<Case> {
             { "/abc/7", std::pair { std::string("abc"), 7u } },
             { "///abc///+007", std::pair { std::string("abc"), 7u } },
             { "/a%2fb/7", std::nullopt },
             { "/%E0%BD%80/4294967295", std::pair { std::string("ཀ"), 4294967295u } },
             // Invalid UTF-8 becomes U+FFFD and is no control character.
             { "/%FF/1", std::pair { std::string("\uFFFD"), 1u } },
             { "/100%/1", std::pair { std::string("100%"), 1u } },
             { "/%C2%9F/1", std::nullopt },
             { "/%C2%A0/1", std::pair { std::string("\u00A0"), 1u } },
         }) {
        auto match = percent_decode_path(c.path);
        // A refused path has no fields to compare, so the case ends here.
        if (!c.match) {
            EXPECT_FALSE(match) << c.path;
            continue;
        }
        ASSERT_TRUE(match) << c.path;
        EXPECT_EQ(match->job_id, c.match->first) << c.path;
        EXPECT_EQ(match->page, c.match->second) << c.path;
    }
}

} // namespace
} // namespace kelpa
