/*
 * Checks which targets classify_open_target() accepts, as an address or as a local path, and which
 * it refuses with a message. A second test pins down which URIs count as the application's own
 * page and which as web addresses. Both are tables of text and expected verdict, where the refused
 * rows sit close to accepted ones.
 */
#include "shell/open_target.h"

#include <gtest/gtest.h>

using namespace kelpa;
using namespace std::string_literals;

TEST(OpenTarget, AddressesOfFourSchemesAndAbsolutePaths)
{
    using Kind = OpenTarget::Kind;
    struct Case {
        std::string target;
        bool allowed;
        // Compared for allowed targets only; in the refused rows Path is just a filler.
        Kind kind;
    };
    // The s suffix on the row with the embedded NUL keeps the whole text. A plain literal would
    // end at the NUL and become the acceptable path /tmp/a.
    const Case cases[] = {
        // addresses the system handler may open
        { "https://example.org/guide", true, Kind::Address },
        { "http://127.0.0.1:1224/api", true, Kind::Address },
        { "HTTPS://EXAMPLE.ORG", true, Kind::Address },
        { "mailto:someone@example.org", true, Kind::Address },
        { "tel:+86-10-1234", true, Kind::Address },
        // local files and folders
        { "/home/u/Kelpa OCR/jobs", true, Kind::Path },
        { "/tmp/ཀ.pdf", true, Kind::Path },
        // other schemes
        { "ftp://example.org/file", false, Kind::Path },
        { "javascript:alert(1)", false, Kind::Path },
        { "JavaScript:alert(1)", false, Kind::Path },
        { "file:///etc/passwd", false, Kind::Path },
        { "data:text/html,<p>", false, Kind::Path },
        { "kelpa://app/index.html", false, Kind::Path },
        { "smb://server/share", false, Kind::Path },
        // web addresses without a host
        { "https:example.org", false, Kind::Path },
        { "http:///etc/passwd", false, Kind::Path },
        { "https://", false, Kind::Path },
        // relative paths, empty text, text a system call would cut short
        { "jobs/job_1", false, Kind::Path },
        { "./a.pdf", false, Kind::Path },
        { "~/a.pdf", false, Kind::Path },
        { "", false, Kind::Path },
        { "/tmp/a\0b"s, false, Kind::Path },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto target = classify_open_target(c.target);
        ASSERT_EQ(target.ok(), c.allowed) << (target.ok() ? "" : target.error());
        if (target.ok()) {
            EXPECT_EQ(target->kind, c.kind);
            EXPECT_EQ(target->text, c.target);
        }
    }
    EXPECT_EQ(classify_open_target("ftp://example.org").error(), "不能打开这个地址：ftp://example.org");
}

TEST(OpenTarget, OnlyTheApplicationOriginIsTheAppPage)
{
    const std::pair<const char*, bool> cases[] = {
        { "kelpa://app/index.html", true },
        { "kelpa://app/", true },
        { "kelpa://app", true },
        { "kelpa://app/settings?x=1#top", true },
        { "kelpa://app.example.org/index.html", false },
        { "kelpa://apps/index.html", false },
        { "kelpa://app@evil.example/index.html", false },
        { "kelpa:app/index.html", false },
        { "https://app/index.html", false },
        { "ocr-page://localhost/job_1/1", false },
        { "about:blank", false },
        { "", false },
    };
    for (auto const& [uri, own] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(is_app_page_uri(uri), own);
    }
    EXPECT_EQ(app_page_uri(), "kelpa://app/index.html");
    EXPECT_TRUE(is_web_address("https://example.org"));
    EXPECT_FALSE(is_web_address("mailto:a@b"));
    // Two slashes and a host do not make a web address; the scheme decides.
    EXPECT_FALSE(is_web_address("javascript://example.org/%0aalert(1)"));
}
