/*
 * Checks the text helpers and file writers that records depend on: trimming, UTF-8 repair, number
 * parsing and path comparison, then atomic writes, bounded record reads and folder renaming. The
 * text tests are tables of inputs and expected results. The file tests work in a TempDir and
 * mostly compare the target's content together with the folder's listing, so that a leftover
 * temporary file fails them. Failures come from scoped objects placed in inner blocks, so the
 * checks after such a block run with ordinary file calls again.
 */
#include "base/files.h"
#include "base/text.h"
#include "support/file_calls.h"
#include "support/file_size_limit.h"
#include "support/folder_names.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelpa;
using kelpa::testing::FailFileCalls;
using kelpa::testing::FileCall;
using kelpa::testing::FileCallTrace;
using kelpa::testing::FileSizeLimit;
using kelpa::testing::folder_names;
using kelpa::testing::TempDir;

// Trimming goes by the Unicode property rather than by what looks blank, and touches the ends
// alone: the space between a and b stays.
TEST(TrimUnicode, RemovesEveryWhiteSpaceCodePointAndNothingElse)
{
    // U+3000 ideographic space, U+00A0, U+2028, U+0085 are white space; U+200B (zero width space) and
    // U+FEFF are not in the White_Space property.
    EXPECT_EQ(trim_unicode("\u3000\u00A0 a b\t\u2028\u0085"), "a b");
    // Both outer characters are invisible, so a trim built on a list of invisible characters would
    // wrongly return "x".
    EXPECT_EQ(trim_unicode("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
    EXPECT_EQ(trim_unicode(" \n "), "");
    // The word ends in a tsheg, U+0F0B, which is punctuation and part of the text, so it must
    // survive.
    EXPECT_EQ(trim_unicode("བོད་"), "བོད་");
    // A byte that is no valid UTF-8 must neither stop the trim nor be repaired by it: the space
    // behind it goes, the byte itself stays.
    EXPECT_EQ(trim_unicode("\xFF "), "\xFF");
}

TEST(Utf8, ValidityAndReplacement)
{
    EXPECT_TRUE(is_valid_utf8("བོད"));
    // These two bytes would spell U+002F, the slash, which has a one-byte form; the three on the
    // next line would spell U+D800.
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));       // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));   // surrogate
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb"
    // would be read as one escape with the value 0xFFB.
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\uFFFDb");
    // Code points, not bytes: one to four bytes each.
    EXPECT_EQ(code_point_count(""), 0u);
    // The bytes add up to 1 + 2 + 3 + 3 + 3 + 4 = 16, so a byte count would show at once.
    EXPECT_EQ(code_point_count("a\u00e9\u0f40\u0f0b\u85cf\U0001F600"), 6u);
}

TEST(WholeNumber, DigitsAfterAtMostOnePlusUpToTheLimit)
{
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string_view text;
        // The limit is inclusive: with 10, "10" is accepted and "11" is not.
        uint64_t limit;
        // An empty optional means refused, which keeps a refusal apart from the valid value 0.
        std::optional<uint64_t> value;
    } cases[] = {
        { "0", 10, 0 },
        { "+007", 10, 7 },
        { "10", 10, 10 },
        { "11", 10, std::nullopt },
        { "9", 8, std::nullopt },
        { "0", 0, 0 },
        { "1", 0, std::nullopt },
        { "65535", 65535, 65535 },
        { "65536", 65535, std::nullopt },
        { "18446744073709551615", most, most },
        { "18446744073709551616", most, std::nullopt },
        { "99999999999999999999", most, std::nullopt },
        { "", 10, std::nullopt },
        { "+", 10, std::nullopt },
        { "++1", 10, std::nullopt },
        { "-1", 10, std::nullopt },
        { " 1", 10, std::nullopt },
        { "1 ", 10, std::nullopt },
        { "1e2", 1000, std::nullopt },
        { "\u0661", 10, std::nullopt }, // an Arabic-Indic digit is no decimal digit here
    };
    // Overflow has to be caught while the digits are added up, not by the comparison with the
    // limit: 18446744073709551616 is 2^64 and would wrap to 0, which is within any limit.
    for (auto const& c : cases)
        EXPECT_EQ(parse_whole_number(c.text, c.limit), c.value) << c.text << " <= " << c.limit;
}

TEST(XmlCharacters, LeavesOutWhatXmlCannotCarry)
{
    struct Case {
        // A std::string and not a C string, because one case holds a NUL: its 8 bytes are given
        // with an explicit length, and without it the text would end after the first letter.
        std::string text;
        // Two treatments meet here. Characters that XML forbids vanish without a substitute, while
        // bytes that are not valid UTF-8 turn into U+FFFD, one for each byte: the three bytes of
        // the surrogate give three of them.
        std::string kept;
    } cases[] = {
        { "བོད་ཡིག prajñā 藏文 \U0001D538", "བོད་ཡིག prajñā 藏文 \U0001D538" },
        { "tab\tline\ncr\r", "tab\tline\ncr\r" },
        { std::string("a\0b\x01\x0B\x0C\x1F" "c", 8), "abc" },
        { "x\uFFFEy\uFFFFz", "xyz" },
        { "\x7F\u0085\uFFFD\uFDD0", "\x7F\u0085\uFFFD\uFDD0" }, // allowed, if discouraged
        { "a\xFF" "b\xED\xA0\x80", "a\uFFFDb\uFFFD\uFFFD\uFFFD" }, // invalid UTF-8, a surrogate's bytes
    };
    for (auto const& c : cases)
        EXPECT_EQ(xml_characters(c.text), c.kept) << c.text;
}

TEST(SamePath, ComparesComponents)
{
    // A trailing slash, a doubled slash and a "." component make no difference; letter case and
    // the leading slash do.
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
    // The first four characters do match, so a plain string prefix test would say yes; only whole
    // components count.
    EXPECT_FALSE(path_starts_with("/usrx/local", "/usr"));
}

TEST(AtomicWrite, ReplacesTheTargetOnlyWithSyncedBytes)
{
    TempDir dir;
    auto const& folder = dir.path();
    ASSERT_TRUE(write_file_atomic(folder, ".x.tmp", "x.json", "one").ok());
    // Started after the first write, so that the list holds the calls of the replacement alone.
    FileCallTrace trace;
    ASSERT_TRUE(write_file_atomic(folder, ".x.tmp", "x.json", "two").ok());
    EXPECT_EQ(*read_file(folder / "x.json"), "two");
    EXPECT_EQ(folder_names(folder), std::vector<std::string> { "x.json" });
    // The new bytes are synced before they take the record's name, and the
    // rename is synced after: a crash leaves the old record or the whole new one.
    auto temp = (folder / ".x.tmp").native();
    // The third field is filled for rename only, with the new name. The last fsync goes to the
    // folder, because a rename changes the folder's entries and not the file's bytes.
    std::vector<FileCall> expected {
        { "open", temp, {} },
        { "write", temp, {} },
        { "fsync", temp, {} },
        { "rename", temp, (folder / "x.json").native() },
        { "fsync", folder.native(), {} },
    };
    EXPECT_EQ(trace.calls(), expected);
}

// Whichever step fails, the old record stays and no temporary file is left.
TEST(AtomicWrite, AFailedWriteLeavesTheOldTargetAndNoTemporary)
{
    TempDir dir;
    auto const& folder = dir.path();
    ASSERT_TRUE(write_file_atomic(folder, ".x.tmp", "x.json", "old").ok());
    struct Case {
        std::string name;
        // Picks the calls that fail. The fsync case matches both syncs of a write, but the one on
        // the temporary file comes before the rename, so the target is still untouched when it
        // fails.
        std::function<bool(const FileCall&)> fails;
    } cases[] = {
        { "open", [](const FileCall& c) { return c.op == "open"; } },
        { "write", [](const FileCall& c) { return c.op == "write"; } },
        { "fsync", [](const FileCall& c) { return c.op == "fsync"; } },
        { "rename", [](const FileCall& c) { return c.op == "rename"; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The reported text must belong to the step that failed. Removing the temporary file
            // makes system calls of its own, which may change errno, so the code has to be kept
            // from the failing call.
            FailFileCalls full(c.fails, ENOSPC);
            auto failed = write_file_atomic(folder, ".x.tmp", "x.json", "new");
            ASSERT_FALSE(failed.ok());
            EXPECT_EQ(failed.error(), os_error_text(ENOSPC));
        }
        EXPECT_EQ(*read_file(folder / "x.json"), "old");
        // All the cases share one folder, so a file left behind by one of them is found here
        // before the next one starts.
        EXPECT_EQ(folder_names(folder), std::vector<std::string> { "x.json" });
    }
    // A temporary file left by an earlier run that cannot be opened goes too.
    ASSERT_TRUE(write_file(folder / ".x.tmp", "leftover").ok());
    {
        // Deleting a file needs rights on its folder, not on the file, so the leftover can go even
        // though opening it is refused.
        FailFileCalls refused([](const FileCall& c) { return c.op == "open"; }, EACCES);
        ASSERT_FALSE(write_file_atomic(folder, ".x.tmp", "x.json", "new").ok());
    }
    EXPECT_EQ(folder_names(folder), std::vector<std::string> { "x.json" });
    // A target that is a non-empty folder cannot be replaced: the error carries the system's text.
    fs::create_directories(folder / "y.json" / "inner");
    // Opening, writing and syncing succeed here and the rename is what fails, so a complete .y.tmp
    // exists at that moment and has to be removed.
    auto failed = write_file_atomic(folder, ".y.tmp", "y.json", "z");
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("os error"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / ".y.tmp"));
}

// A record file is read only when it is one: a folder, a pipe or a device is
// refused without waiting on it or reading it.
TEST(RecordFile, ReadsOnlyRegularFilesWithinTheLimit)
{
    TempDir dir;
    auto path = [&](std::string_view name) { return dir.path() / std::string(name); };
    ASSERT_TRUE(write_file(path("record"), "0123456789").ok());
    fs::create_symlink(path("record"), path("link"));
    fs::create_directories(path("folder"));
    // Nobody writes to this pipe, so a plain blocking open for reading would wait forever and hang
    // the test.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // This device never reports an end, so it must be refused by its type before any read.
    fs::create_symlink("/dev/zero", path("zero"));
    fs::create_symlink(path("gone"), path("dangling"));

    EXPECT_EQ(read_record_file(path("record"), 10).value(), "0123456789");
    EXPECT_EQ(read_record_file(path("link"), 10).value(), "0123456789");
    EXPECT_EQ(read_record_file(path("record"), 9).error().kind, RecordFileError::Kind::TooLarge);
    // Links are followed: "zero" is described as the device it leads to, and a dangling link gives
    // the same error as a name that does not exist.
    struct Case {
        std::string_view name;
        RecordFileError::Kind kind;
        std::string detail;
    } cases[] = {
        { "folder", RecordFileError::Kind::NotRegular, "不是普通文件，而是目录" },
        { "pipe", RecordFileError::Kind::NotRegular, "不是普通文件，而是命名管道" },
        { "zero", RecordFileError::Kind::NotRegular, "不是普通文件，而是字符设备" },
        { "dangling", RecordFileError::Kind::System, os_error_text(ENOENT) },
        { "missing", RecordFileError::Kind::System, os_error_text(ENOENT) },
    };
    for (auto const& c : cases) {
        // With the highest limit, size cannot be the reason for a refusal.
        auto read = read_record_file(path(c.name), std::numeric_limits<uint64_t>::max());
        ASSERT_FALSE(read.ok()) << c.name;
        EXPECT_EQ(read.error().kind, c.kind) << c.name;
        EXPECT_EQ(read.error().detail, c.detail) << c.name;
    }
}

TEST(CorruptFolderName, FollowsTheExtensionRule)
{
    // The last extension is replaced, not added to: "a.b.c" becomes "a.b.corrupt". A leading dot
    // starts no extension, so ".corrupt" counts as a bare name and becomes ".corrupt.corrupt".
    // Names that differ only in their extension therefore end up the same.
    struct Case {
        std::string_view name;
        std::string_view renamed;
        // Compared with exact case, so "x.Corrupt" does not count as marked yet, and renaming puts
        // it in lower case.
        bool has_extension;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "job_0000000000000000000000000000a001", "job_0000000000000000000000000000a001.corrupt", false },
             { "book_0000000000000000000000000000a001", "book_0000000000000000000000000000a001.corrupt", false },
             { "notes.old", "notes.corrupt", false },
             { "a.b.c", "a.b.corrupt", false },
             { ".hidden", ".hidden.corrupt", false },
             { "job_1.corrupt", "job_1.corrupt", true },
             { ".corrupt", ".corrupt.corrupt", false },
             { "x.Corrupt", "x.corrupt", false },
         }) {
        EXPECT_EQ(corrupt_folder_name(c.name), c.renamed) << c.name;
        EXPECT_EQ(has_corrupt_extension(c.name), c.has_extension) << c.name;
    }
}

TEST(ReplaceFile, WritesThroughAShortTemporaryNameAndKeepsThePermissions)
{
    TempDir dir;
    // 85 Tibetan letters of three bytes each: the longest name a file system allows.
    std::string name;
    // 85 × 3 = 255 bytes leaves no room for a suffix, so a temporary name built from the target's
    // name could not be created.
    for (int k = 0; k < 85; ++k)
        name += "ཀ";
    ASSERT_EQ(name.size(), 255u);
    auto target = dir.path() / name;
    ASSERT_TRUE(replace_file(target, "one").ok());
    // Replacing by rename brings in a new file with a mode of its own, so the old mode has to be
    // carried over or a private file would become readable to others.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(replace_file(target, "two").ok());
    EXPECT_EQ(*read_file(target), "two");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string> { name });

    // A symbolic link stays a link; the file it names gets the new content.
    fs::create_symlink(target, dir.path() / "link");
    // A rename onto the link's own path would put a file in place of the link, so the link has to
    // be resolved first.
    ASSERT_TRUE(replace_file(dir.path() / "link", "three").ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(*read_file(target), "three");
    // A pipe is written to, not replaced by a file.
    auto pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reader must be there first: opening a pipe for writing waits until someone reads it.
    // O_NONBLOCK lets this open return although there is no writer yet.
    int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(replace_file(pipe, "four").ok());
    // Zeroed and longer than the four bytes expected, so the text built from it below ends at a
    // NUL.
    char got[8] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 4);
    ::close(reader);
    EXPECT_EQ(std::string(got), "four");
    EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST(ReplaceFile, AFailedWriteLeavesTheEarlierFile)
{
    TempDir dir;
    auto target = dir.path() / "book.md";
    ASSERT_TRUE(write_file(target, "the earlier export").ok());
    {
        // 1000 bytes against a limit of 64: the write fails with EFBIG, and the target must not
        // have been opened for writing by then.
        FileSizeLimit limit(64);
        auto failed = replace_file(target, std::string(1000, 'x'));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), os_error_text(EFBIG));
    }
    fs::create_directories(dir.path() / "folder" / "inner");
    auto refused = replace_file(dir.path() / "folder", "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("os error"), std::string::npos);
    EXPECT_EQ(*read_file(target), "the earlier export");
    // Covers both refusals at once: neither may leave a temporary file beside the target.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string> { "book.md", "folder" }));
}

TEST(SafeComponent, RefusesSeparatorsAndDots)
{
    // The length 3 matters for the NUL case: without it the view would end at the NUL and test the
    // ordinary name "a". The backslash is refused too, although POSIX allows it in a name.
    std::string_view bads[] = { "", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "\x01" };
    for (auto bad : bads)
        EXPECT_FALSE(is_safe_component(bad)) << bad;
    EXPECT_TRUE(is_safe_component("job_0123"));
}
