#include "update/update_internal.h"
#include "update_test_server.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

using testing::manifest_json;

TEST(ParseVersion, AcceptsThreeShortDecimalParts)
{
    struct Case {
        std::string_view text;
        std::optional<VersionTriple> expected;
    };
    const Case cases[] = {
        { "0.1.9", VersionTriple { 0, 1, 9 } },
        { "0.0.0", VersionTriple { 0, 0, 0 } },
        { "9999.9999.9999", VersionTriple { 9999, 9999, 9999 } },
        { "+1.0.0", VersionTriple { 1, 0, 0 } },
        { "+01.0.0", VersionTriple { 1, 0, 0 } },
        { "1.+2.+3", VersionTriple { 1, 2, 3 } },
        // wrong number of parts
        { "1.2", std::nullopt },
        { "1.2.3.4", std::nullopt },
        { "1..3", std::nullopt },
        { "", std::nullopt },
        { "1.2.", std::nullopt },
        // leading zeros and length
        { "01.2.3", std::nullopt },
        { "1.02.3", std::nullopt },
        { "1.2.00", std::nullopt },
        { "10000.0.0", std::nullopt },
        { "+100.0.0", VersionTriple { 100, 0, 0 } },
        { "+1000.0.0", std::nullopt },
        // characters that are not digits
        { "1.2.3 ", std::nullopt },
        { " 1.2.3", std::nullopt },
        { "1.-2.3", std::nullopt },
        { "1.+.3", std::nullopt },
        { "1.2.3a", std::nullopt },
        { "1.2.++3", std::nullopt },
        { "1.2.4294967296", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version(c.text), c.expected);
    }
}

TEST(BuildUpdateCheck, ComparesVersionsAsNumbersAndNeedsThisTargetsPackage)
{
    const std::string linux_target(testing::linux_target);
    // This build's package is the Linux one of its processor.
    EXPECT_EQ(update_target_name, linux_target);
    std::string upper = linux_target;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string version;
        std::vector<std::string> targets;
        bool newer;
        bool available;
    };
    const Case cases[] = {
        { "0.1.9", { linux_target }, false, false },
        { "0.1.8", { linux_target }, false, false },
        { "0.1.10", { linux_target }, true, true },
        { "0.2.0", { linux_target }, true, true },
        { "1.0.0", { "x86_64-pc-windows-msvc", linux_target }, true, true },
        { "+1.0.0", { linux_target }, true, true },
        { "0.0.99", { linux_target }, false, false },
        // A newer version for other systems only is newer but not available.
        { "0.2.0", { "x86_64-pc-windows-msvc" }, true, false },
        { "0.2.0", { "x86_64-apple-darwin", "aarch64-apple-darwin" }, true, false },
        { "0.2.0", { upper }, true, false },
        { "0.2.0", {}, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version + " " + (c.targets.empty() ? "-" : c.targets.front()));
        Manifest manifest { .version = c.version, .notes = "n", .packages = {} };
        for (auto const& target : c.targets)
            manifest.packages[target] = PackageFile { std::string(64, '0'), "" };
        auto check = build_update_check(manifest);
        EXPECT_EQ(check.current, "0.1.9");
        EXPECT_EQ(check.latest, c.version);
        EXPECT_EQ(check.newer, c.newer);
        EXPECT_EQ(check.available, c.available);
        EXPECT_TRUE(check.configured);
        EXPECT_EQ(check.notes, "n");
    }
}

TEST(BuildUpdateCheck, AnswerKeepsItsKeysInOrder)
{
    UpdateCheck check { .current = "0.1.9", .latest = "+1.0.0", .available = true, .notes = "修正 \"引号\"", .newer = true,
        .configured = true };
    EXPECT_EQ(update_check_to_json(check),
        R"({"current":"0.1.9","latest":"+1.0.0","available":true,"notes":"修正 \"引号\"","newer":true,"configured":true})");
    EXPECT_EQ(update_check_to_json(unconfigured_update_check()),
        R"({"current":"0.1.9","latest":"","available":false,"notes":"","newer":false,"configured":false})");
}

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(ManifestFromBody, ReadsValidManifestsAndRefusesBrokenOnes)
{
    const std::string sha(64, 'a');
    const std::string target(update_target_name);
    struct Case {
        std::string name;
        std::string body;
        std::string error; // empty: valid
    };
    const Case cases[] = {
        { "plain", manifest_json("0.2.0"), "" },
        { "without notes", R"({"version":"0.2.0","packages":{}})", "" },
        { "unknown keys skipped", R"({"version":"0.2.0","url":"x","packages":{"t":{"sha256":"x","size":3}}})", "" },
        { "array form", R"(["0.2.0","notes",{"t":["abc"]}])", "" },
        { "target twice: later counts", R"({"version":"0.2.0","packages":{"t":{"sha256":"1"},"t":{"sha256":"2"}}})", "" },
        { "white space after", manifest_json("0.2.0") + " \n\t", "" },
        { "notes of 400 Tibetan letters", manifest_json("0.2.0", sha, repeat("ཀ", 400)), "" },
        { "notes of 400 Chinese letters", manifest_json("0.2.0", sha, repeat("新", 400)), "" },
        { "notes of 401 letters", manifest_json("0.2.0", sha, repeat("新", 401)), "更新说明过长" },
        { "long notes before bad version", manifest_json("1.2", sha, repeat("a", 401)), "更新说明过长" },
        { "bad version", manifest_json("1.2"), "更新清单的版本号无效" },
        { "version with space", manifest_json("0.2.0 "), "更新清单的版本号无效" },
        { "no packages", R"({"version":"0.2.0"})", "更新清单格式无效" },
        { "no version", R"({"packages":{}})", "更新清单格式无效" },
        { "notes null", R"({"version":"0.2.0","notes":null,"packages":{}})", "更新清单格式无效" },
        { "notes a number", R"({"version":"0.2.0","notes":3,"packages":{}})", "更新清单格式无效" },
        { "version a number", R"({"version":2,"packages":{}})", "更新清单格式无效" },
        { "packages an array", R"({"version":"0.2.0","packages":[]})", "更新清单格式无效" },
        { "package without sha256", R"({"version":"0.2.0","packages":{"t":{}}})", "更新清单格式无效" },
        { "sha256 twice", R"({"version":"0.2.0","packages":{"t":{"sha256":"a","sha256":"b"}}})", "更新清单格式无效" },
        { "with a kind", R"({"version":"0.2.0","packages":{"t":{"sha256":"a","kind":"deb"}}})", "" },
        { "a kind this build does not know", R"({"version":"0.2.0","packages":{"t":{"sha256":"a","kind":"rpm"}}})", "" },
        { "kind in the array form", R"(["0.2.0","",{"t":["a","deb"]}])", "" },
        { "kind a number", R"({"version":"0.2.0","packages":{"t":{"sha256":"a","kind":1}}})", "更新清单格式无效" },
        { "kind twice", R"({"version":"0.2.0","packages":{"t":{"sha256":"a","kind":"deb","kind":"deb"}}})",
            "更新清单格式无效" },
        { "package array too long", R"(["0.2.0","",{"t":["a","deb","x"]}])", "更新清单格式无效" },
        { "version twice", R"({"version":"0.2.0","version":"0.3.0","packages":{}})", "更新清单格式无效" },
        { "short array", R"(["0.2.0",{}])", "更新清单格式无效" },
        { "long array", R"(["0.2.0","",{},1])", "更新清单格式无效" },
        { "trailing text", manifest_json("0.2.0") + "x", "更新清单格式无效" },
        { "two values", manifest_json("0.2.0") + "{}", "更新清单格式无效" },
        { "byte-order mark", "\xEF\xBB\xBF" + manifest_json("0.2.0"), "更新清单格式无效" },
        { "not JSON", "<html>", "更新清单格式无效" },
        { "empty", "", "更新清单格式无效" },
        { "a string", R"("0.2.0")", "更新清单格式无效" },
        { "unknown key nested one level past the limit",
            R"({"version":"0.2.0","packages":{},"x":)" + std::string(512, '[') + std::string(512, ']') + "}",
            "更新清单格式无效" },
        { "unknown key nested to the limit",
            R"({"version":"0.2.0","packages":{},"x":)" + std::string(511, '[') + std::string(511, ']') + "}", "" },
        { "nested a million levels", std::string(1'000'000, '[') + std::string(1'000'000, ']'), "更新清单格式无效" },
        { "NUL and more after the manifest", manifest_json("0.2.0") + std::string("\0junk", 5), "更新清单格式无效" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = manifest_from_body(c.body);
        if (c.error.empty())
            EXPECT_TRUE(manifest.ok()) << manifest.error();
        else
            EXPECT_EQ(manifest.ok() ? std::string("(valid)") : manifest.error(), c.error);
    }
}

TEST(ManifestFromBody, KeepsFieldsAsWritten)
{
    auto manifest = manifest_from_body(
        R"({"version":"+1.0.0","notes":"修正","packages":{"b":{"sha256":"x"},"a":["y"],"c":{"kind":"deb","sha256":"z"},"d":["w","deb"]}})");
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->version, "+1.0.0");
    EXPECT_EQ(manifest->notes, "修正");
    ASSERT_EQ(manifest->packages.size(), 4u);
    EXPECT_EQ(manifest->packages.at("a").sha256, "y");
    EXPECT_EQ(manifest->packages.at("b").sha256, "x");
    // No kind: the target's archive, as every manifest before kinds existed.
    EXPECT_EQ(manifest->packages.at("b").kind, "");
    EXPECT_EQ(manifest->packages.at("c").kind, "deb");
    EXPECT_EQ(manifest->packages.at("d").kind, "deb");
}

TEST(PackageKind, TheKindsThisBuildInstalls)
{
    EXPECT_EQ(package_kind(""), PackageKind::Archive);
    EXPECT_EQ(package_kind("tar.gz"), PackageKind::Archive);
    EXPECT_EQ(package_kind("deb"), PackageKind::Debian);
    for (std::string_view unknown : { "rpm", "DEB", " deb", "zip" })
        EXPECT_EQ(package_kind(unknown), std::nullopt) << unknown;

    // Offered only in a kind this build installs.
    Manifest manifest { .version = "0.2.0", .notes = "", .packages = {} };
    manifest.packages[std::string(update_target_name)] = PackageFile { std::string(64, '0'), "deb" };
    EXPECT_TRUE(build_update_check(manifest).available);
    manifest.packages[std::string(update_target_name)].kind = "rpm";
    auto check = build_update_check(manifest);
    EXPECT_FALSE(check.available);
    EXPECT_TRUE(check.newer);
}

TEST(UpdateManifestUrl, SwitchesToTheLoopbackAddressOnlyOnAnExactMatch)
{
    UpdateConfig with_server { .maker_host = "updates.kelpa.test", .local_port = 3035 };
    UpdateConfig without_server { .maker_host = "", .local_port = 3035 };
    EXPECT_EQ(with_server.builtin_manifest_url(), "https://updates.kelpa.test/ocr/downloads/latest.json");
    EXPECT_EQ(without_server.builtin_manifest_url(), std::nullopt);
    EXPECT_EQ(default_update_config().local_manifest_url(), local_update_manifest_url);

    const std::string local(local_update_manifest_url);
    const std::optional<std::string> variables[] = {
        std::nullopt,
        local + "/",
        "HTTP://127.0.0.1:3035/OCR/DOWNLOADS/LATEST.JSON",
        " " + local,
        "http://127.0.0.1:3036/ocr/downloads/latest.json",
        "https://evil.example/ocr/downloads/latest.json",
        "https://updates.kelpa.test/ocr/downloads/latest.json",
        "",
    };
    // Anything but the exact loopback address leaves the built-in address, and
    // a build without a server none at all.
    for (auto const& variable : variables) {
        SCOPED_TRACE(variable.value_or("(unset)"));
        EXPECT_EQ(update_manifest_url(with_server, variable), with_server.builtin_manifest_url());
        EXPECT_EQ(update_manifest_url(without_server, variable), std::nullopt);
    }
    EXPECT_EQ(update_manifest_url(with_server, local), local);
    EXPECT_EQ(update_manifest_url(without_server, local), local);
}

TEST(IsAllowedUpdateUrl, AllowsTheTwoOriginsBelowTheDownloadFolder)
{
    UpdateConfig config { .maker_host = "updates.kelpa.test", .local_port = 3035 };
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        { "http://127.0.0.1:3035/ocr/downloads/latest.json", true },
        { "https://updates.kelpa.test/ocr/downloads/Kelpa-OCR-0.2.0-windows-x64.zip", true },
        { "https://updates.kelpa.test:443/ocr/downloads/a", true },
        { "https://UPDATES.kelpa.test/ocr/downloads/a", true },
        { "http://127.0.0.1:3035/ocr/downloads/a?x=..#..", true },
        // dot segments are resolved before the test
        { "http://127.0.0.1:3035/ocr/downloads/x/../latest.json", true },
        { "http://127.0.0.1:3035/ocr/downloads/../latest.json", false },
        // origins
        { "http://127.0.0.1/ocr/downloads/a", false },
        { "http://127.0.0.1:3036/ocr/downloads/a", false },
        { "http://localhost:3035/ocr/downloads/a", false },
        { "https://127.0.0.1:3035/ocr/downloads/a", false },
        { "http://updates.kelpa.test/ocr/downloads/a", false },
        { "https://updates.kelpa.test:8443/ocr/downloads/a", false },
        { "https://evil.test/ocr/downloads/a", false },
        { "https://updates.kelpa.test.evil.test/ocr/downloads/a", false },
        // credentials
        { "http://user@127.0.0.1:3035/ocr/downloads/a", false },
        { "https://user:pw@updates.kelpa.test/ocr/downloads/a", false },
        { "https://:pw@updates.kelpa.test/ocr/downloads/a", false },
        // paths
        { "http://127.0.0.1:3035/ocr/downloads", false },
        { "http://127.0.0.1:3035/ocr/download/a", false },
        { "http://127.0.0.1:3035/OCR/downloads/a", false },
        { "http://127.0.0.1:3035/ocr/downloads/a..b", false },
        { "http://127.0.0.1:3035/ocr/downloads/%2e%2e/x", false },
        { "http://127.0.0.1:3035/ocr/downloads/%2E./x", false },
        { "http://127.0.0.1:3035/ocr/downloads/%2e/x", true },
        { "http://127.0.0.1:3035/", false },
    };
    // Without an update server only the loopback origin is left.
    UpdateConfig without_server { .maker_host = "", .local_port = 3035 };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_update_url(c.url);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(is_allowed_update_url(config, *url), c.allowed);
        EXPECT_EQ(is_allowed_update_url(without_server, *url), c.allowed && url->scheme == "http");
    }
    for (std::string_view text : { "ftp://127.0.0.1:3035/ocr/downloads/a", "127.0.0.1:3035/ocr/downloads/a", "", "http://" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_update_url(text).ok());
    }
}

} // namespace
} // namespace kelpa
