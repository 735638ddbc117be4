/*
 * Follows a request path from the page to the bytes it gets back. lookup_asset decodes the path,
 * picks an entry from a table of Brotli streams and unpacks it; serve_app_asset turns that result
 * into a status and headers. The tests first use small tables, either a FakeTable or a single
 * hand-made entry, so that every fallback and failure can be provoked. Type detection and percent
 * decoding are also checked by themselves. The last test runs the same lookup over the table
 * compiled into the program, where a missing or wrongly typed asset would leave the page broken.
 */
#include "shell/app_scheme.h"
#include "shell/asset_lookup.h"
#include "shell/asset_types.h"
#include "shell/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace kelpa;
using namespace std::string_literals;

namespace {

// The s suffix keeps the NUL bytes inside these literals. As plain C strings they would end at the
// first NUL, and ttf_bytes, which starts with one, would lose its whole signature. The padding
// after each signature only gives the file some length.
const std::string png_bytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + std::string(40, 'p');
const std::string ttf_bytes = "\x00\x01\x00\x00\x00\x0f\x00\x80"s + std::string(40, 't');
const std::string otf_bytes = "OTTO\x00\x0b\x00\x80"s + std::string(40, 'o');

std::string compress(const std::string& bytes)
{
    // The buffer starts at the encoder's upper bound for this input. size goes in as the capacity
    // and comes back as the length really used, so the resize below cuts off the unused zero
    // bytes.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
        reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

struct FakeFile {
    std::string path;
    std::string content;
};

// A table built the way the generator builds one, over small stand-in files.
class FakeTable {
public:
    explicit FakeTable(const std::vector<FakeFile>& files)
    {
        for (auto const& file : files) {
            m_paths.push_back(file.path);
            m_streams.push_back(compress(file.content));
            // The last value is the size before compression, which lookup_asset compares with what
            // the stream unpacks to.
            m_assets.push_back({ m_paths.back(), asset_mime_type(file.path, file.content), m_streams.back(),
                file.content.size() });
        }
    }
    std::span<const EmbeddedAsset> table() const { return m_assets; }

private:
    // A deque leaves its elements where they are when it grows at the end, so views into earlier
    // paths and streams stay valid while the table is filled. In a vector, growth would move the
    // strings, and short ones carry their characters with them.
    std::deque<std::string> m_paths;
    std::deque<std::string> m_streams;
    std::vector<EmbeddedAsset> m_assets;
};

// Copies the signature strings above, so it has to stay below them: globals in one source file are
// initialised in the order they are written.
const std::vector<FakeFile> front_end_files {
    { "/index.html", "<!doctype html><div id=\"root\"></div>" },
    { "/guide.html", "<p>guide</p>" },
    { "/docs/index.html", "<p>docs</p>" },
    { "/assets/index-abc.css", "body{color:red}" },
    { "/assets/index-abc.js", "console.log(1)" },
    { "/assets/\xe0\xbd\x80 ka.css", ".ka{}" },
    { "/assets/logo-x.png", png_bytes },
    { "/assets/Noto-x.ttf", ttf_bytes },
    { "/assets/Open-x.otf", otf_bytes },
};

struct LookupCase {
    const char* request;
    const char* served_path;
    const char* mime_type;
};

} // namespace

// The order of attempts is the exact path, then the path with ".html", then with "/index.html",
// and last the page. "/docs/" loses its slash, finds no "/docs" or "/docs.html" and ends at
// "/docs/index.html". "/assets/index-abc.css//" keeps one slash, matches nothing and gets the
// page, so a mistyped asset path still succeeds, but as HTML.
TEST(AssetLookup, RequestPathsFindTheirAssetOrThePage)
{
    FakeTable fake(front_end_files);
    const LookupCase cases[] = {
        // the page itself
        { "/", "/index.html", "text/html" },
        { "", "/index.html", "text/html" },
        { "/index.html", "/index.html", "text/html" },
        // the page's own routes fall back to the page
        { "/settings", "/index.html", "text/html" },
        { "/history/job_1", "/index.html", "text/html" },
        // ".html" and "/index.html" fallbacks come before the page
        { "/guide", "/guide.html", "text/html" },
        { "/docs", "/docs/index.html", "text/html" },
        { "/docs/", "/docs/index.html", "text/html" },
        // one trailing "/" is dropped, a second one is not
        { "/assets/index-abc.css", "/assets/index-abc.css", "text/css" },
        { "/assets/index-abc.css/", "/assets/index-abc.css", "text/css" },
        { "/assets/index-abc.css//", "/index.html", "text/html" },
        { "/assets/index-abc.js", "/assets/index-abc.js", "text/javascript" },
        // percent-encoded names
        { "/assets/%E0%BD%80%20ka.css", "/assets/\xe0\xbd\x80 ka.css", "text/css" },
        { "/assets/index%2Dabc.css", "/assets/index-abc.css", "text/css" },
        { "%2Fassets%2Findex-abc.css", "/assets/index-abc.css", "text/css" },
        { "/assets/index-abc%2ecss/", "/assets/index-abc.css", "text/css" },
        // a "%" without two hex digits stays, bytes that are not UTF-8 are replaced
        { "/assets/index-abc%zz.css", "/index.html", "text/html" },
        { "/assets/%FF.css", "/index.html", "text/html" },
        // types from the content
        { "/assets/logo-x.png", "/assets/logo-x.png", "image/png" },
        { "/assets/Noto-x.ttf", "/assets/Noto-x.ttf", "application/font-sfnt" },
        { "/assets/Open-x.otf", "/assets/Open-x.otf", "application/font-sfnt" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = lookup_asset(fake.table(), c.request);
        ASSERT_TRUE(response.ok());
        EXPECT_EQ(response->path, c.served_path);
        EXPECT_EQ(response->mime_type, c.mime_type);
        // The result is dereferenced unchecked, so every served_path in the cases must also be in
        // front_end_files. Comparing with the content before compression shows that the response
        // holds unpacked bytes.
        auto const& file = *std::find_if(front_end_files.begin(), front_end_files.end(),
            [&](const FakeFile& f) { return f.path == c.served_path; });
        EXPECT_EQ(response->bytes, file.content);
    }
}

TEST(AssetLookup, FailsWithoutAPageToFallBackTo)
{
    FakeTable fake(std::vector<FakeFile> { { "/assets/index-abc.css", "body{}" } });
    // With no "/index.html" in the table the last fallback has nothing to give. The root, a page
    // route and an unknown asset then all end in the same NotFound.
    for (auto const* request : { "/", "/settings", "/assets/other.css" }) {
        SCOPED_TRACE(request);
        auto response = lookup_asset(fake.table(), request);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, AssetError::Kind::NotFound);
    }
}

TEST(AssetLookup, DamagedStreamsAreReportedNotServed)
{
    std::string content = "<!doctype html><p>page</p>";
    std::string stream = compress(content);
    struct Damage {
        const char* name;
        std::string stream;
        size_t size;
    };
    // The content is 26 bytes long, so the first two cases announce 27 and 25 for an intact
    // stream. Being off by one in either direction is enough to refuse it: the unpacked length has
    // to match the announced one exactly.
    const Damage damages[] = {
        { "announced size too large", stream, content.size() + 1 },
        { "announced size too small", stream, content.size() - 1 },
        { "stream cut short", stream.substr(0, stream.size() / 2), content.size() },
        { "not Brotli", "plain text, not a stream", content.size() },
    };
    for (auto const& damage : damages) {
        SCOPED_TRACE(damage.name);
        EmbeddedAsset asset { "/index.html", "text/html", damage.stream, damage.size };
        // The entry is found, so the error is Corrupt and not NotFound; serve_app_asset answers
        // the two with different statuses.
        auto response = lookup_asset(std::span(&asset, 1), "/");
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, AssetError::Kind::Corrupt);
    }
}

TEST(AssetTypes, ContentSignatureFirstThenExtension)
{
    struct Case {
        const char* path;
        std::string content;
        const char* mime_type;
    };
    // The extension counts only when the content has no known signature, and its case does not
    // matter. "/short.png" holds two bytes, too few for the PNG signature, so its type comes from
    // the name. "/png" has no dot and therefore no extension, which leaves the general binary
    // type.
    const Case cases[] = {
        { "/index.html", "<html>", "text/html" },
        { "/a.js", "let a", "text/javascript" },
        { "/a.css", "a{}", "text/css" },
        { "/A.CSS", "a{}", "text/css" },
        { "/logo.png", png_bytes, "image/png" },
        // the signature wins over a misleading extension
        { "/logo.bin", png_bytes, "image/png" },
        { "/font.dat", ttf_bytes, "application/font-sfnt" },
        { "/font", "true\0\0\0\0"s, "application/font-sfnt" },
        { "/font.otf", otf_bytes, "application/font-sfnt" },
        { "/font.woff2", "wOF2\0\1\0\0"s, "font/woff2" },
        { "/icon.svg", "<svg/>", "image/svg+xml" },
        // neither tells
        { "/data.xyz", "abc", "application/octet-stream" },
        { "/png", "abc", "application/octet-stream" },
        { "/short.png", "\x89P", "image/png" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(asset_mime_type(c.path, c.content), c.mime_type);
    }
}

TEST(DecodePercentEscapes, DecodesOnlyWholeEscapes)
{
    // In "%%41" the first "%" is followed by "%4", which is not two hex digits, so it stays;
    // reading goes on at the next character and "%41" becomes "A". "%00" yields one real NUL byte,
    // which is why the expected values are std::string.
    const std::pair<const char*, std::string> cases[] = {
        { "", "" },
        { "%41", "A" },
        { "a%2fb%2Fc", "a/b/c" },
        { "%e0%bd%80", "\xe0\xbd\x80" },
        { "%", "%" },
        { "%4", "%4" },
        { "%zz", "%zz" },
        { "100%", "100%" },
        { "%%41", "%A" },
        { "%00", "\0"s },
    };
    for (auto const& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(decode_percent_escapes(input), expected);
    }
}

namespace {

std::optional<std::string> header(const SchemeResponse& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

} // namespace

TEST(AppScheme, AnswersCarryTypeAndThePagePolicyOnlyOnHtml)
{
    FakeTable fake(front_end_files);
    const std::string policy = "default-src 'self'";
    struct Case {
        const char* request;
        int status;
        const char* type;
        bool has_policy;
    };
    const Case cases[] = {
        { "/", 200, "text/html", true },
        { "/settings", 200, "text/html", true },
        { "/guide", 200, "text/html", true },
        { "/assets/index-abc.css", 200, "text/css", false },
        { "/assets/logo-x.png", 200, "image/png", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = serve_app_asset(fake.table(), policy, c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "Content-Type"), c.type);
        // The policy follows the type of the asset served and not the request: "/settings" has no
        // extension but receives the page, so it carries the header. For other types the header
        // must be absent, not empty.
        EXPECT_EQ(header(response, "Content-Security-Policy"), c.has_policy ? std::optional(policy) : std::nullopt);
    }
    // A page without a declared policy gets no header.
    EXPECT_FALSE(header(serve_app_asset(fake.table(), "", "/"), "Content-Security-Policy"));

    FakeTable no_page(std::vector<FakeFile> { { "/assets/index-abc.css", "body{}" } });
    auto missing = serve_app_asset(no_page.table(), policy, "/settings");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(header(missing, "Content-Type"), "text/plain; charset=utf-8");

    // Plain text in place of a stream cannot be unpacked. That gives 500, while the table without
    // a page above gives 404.
    EmbeddedAsset damaged { "/index.html", "text/html", "not a Brotli stream", 100 };
    EXPECT_EQ(serve_app_asset(std::span(&damaged, 1), policy, "/").status, 500);
}

// The table compiled into this test is the real built front end.
TEST(EmbeddedFrontEnd, ServesThePageItsScriptStyleLogoAndFonts)
{
    auto table = embedded_assets();
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(table.empty());
    for (auto const& asset : table) {
        SCOPED_TRACE(std::string(asset.path));
        auto response = lookup_asset(table, asset.path);
        ASSERT_TRUE(response.ok()) << response.error().detail;
        // A path that is not found falls back to the page and still reports success, so only the
        // returned path proves that the asset itself was served.
        EXPECT_EQ(response->path, asset.path);
        EXPECT_EQ(response->bytes.size(), asset.size);
    }

    auto page = lookup_asset(table, "/");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);

    // Every asset the page refers to is in the table with the type a browser
    // needs to use it (a module script refuses any other type).
    size_t scripts = 0, styles = 0;
    // Each path runs from "/assets/" to the next double quote, so src="/assets/a.js" yields
    // /assets/a.js. The search goes on one character after the last hit, which finds every later
    // reference.
    for (size_t at = page->bytes.find("/assets/"); at != std::string::npos; at = page->bytes.find("/assets/", at + 1)) {
        std::string path = page->bytes.substr(at, page->bytes.find('"', at) - at);
        auto asset = lookup_asset(table, path);
        ASSERT_TRUE(asset.ok());
        EXPECT_EQ(asset->path, path);
        if (path.ends_with(".js")) {
            EXPECT_EQ(asset->mime_type, "text/javascript");
            ++scripts;
        } else if (path.ends_with(".css")) {
            EXPECT_EQ(asset->mime_type, "text/css");
            ++styles;
        }
    }
    // Without these two counts, a page that refers to no script or style would pass the loop
    // unnoticed.
    EXPECT_GE(scripts, 1u);
    EXPECT_GE(styles, 1u);

    bool has_png = false, has_font = false;
    for (auto const& asset : table) {
        if (asset.path.ends_with(".png"))
            has_png = asset.mime_type == "image/png";
        if (asset.path.ends_with(".ttf"))
            has_font = asset.mime_type == "application/font-sfnt";
    }
    EXPECT_TRUE(has_png);
    EXPECT_TRUE(has_font);

    EXPECT_NE(embedded_content_security_policy().find("default-src"), std::string_view::npos);
}
