#include "base/files.h"
#include "base/text.h"

#include <gtest/gtest.h>

using namespace kelpa;

TEST(TrimUnicode, RemovesEveryWhiteSpaceCodePointAndNothingElse)
{
    // U+3000 ideographic space, U+00A0, U+2028, U+0085 are white space; U+200B (zero width space) and
    // U+FEFF are not in the White_Space property.
    EXPECT_EQ(trim_unicode("\u3000\u00A0 a b\t\u2028\u0085"), "a b");
    EXPECT_EQ(trim_unicode("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(trim_unicode("བོད་"), "བོད་");
    EXPECT_EQ(trim_unicode("\xFF "), "\xFF");
}

TEST(Utf8, ValidityAndReplacement)
{
    EXPECT_TRUE(is_valid_utf8("བོད"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));       // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));   // surrogate
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\uFFFDb");
}

TEST(SamePath, ComparesComponents)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        { "/data/x", "/data/x/", true },
        { "/data//x", "/data/./x", true },
        { "/data/x", "/Data/x", false },
        { "/data/x", "/data/x/..", false },
        { "data/x", "/data/x", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_TRUE(path_starts_with("/usr/local", "/usr"));
    EXPECT_FALSE(path_starts_with("/usrx/local", "/usr"));
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary)
{
    auto dir = fs::temp_directory_path() / ("kelpa-atomic-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomic(dir, ".x.tmp", "x.json", "one").ok());
    ASSERT_TRUE(write_file_atomic(dir, ".x.tmp", "x.json", "two").ok());
    EXPECT_EQ(*read_file(dir / "x.json"), "two");
    EXPECT_FALSE(fs::exists(dir / ".x.tmp"));
    // A target that is a non-empty folder cannot be replaced: the error carries the system's text.
    fs::create_directories(dir / "y.json" / "inner");
    auto failed = write_file_atomic(dir, ".y.tmp", "y.json", "z");
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("os error"), std::string::npos);
    fs::remove_all(dir);
}

TEST(SafeComponent, RefusesSeparatorsAndDots)
{
    std::string_view bads[] = { "", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "\x01" };
    for (auto bad : bads)
        EXPECT_FALSE(is_safe_component(bad)) << bad;
    EXPECT_TRUE(is_safe_component("job_0123"));
}
