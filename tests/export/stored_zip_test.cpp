/*
 * Checks zip archives whose entries are stored uncompressed, from single header fields up to whole
 * files on disk. Archives built in memory are read at fixed byte offsets through small
 * little-endian helpers, then handed to Python and unzip as independent readers. The tests of
 * archives made from files use the in-memory builder as their yardstick: the file written must
 * equal its result byte for byte. Failure cases also check what is left at the output path.
 */
#include "export/export.h"
#include "export_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using namespace kelpa;
using kelpa::testing::TempDir;

namespace {

// Zip fields are little-endian: bytes 00 08 give 0x0800. The casts matter where char is signed,
// since a byte of 0x80 or more would otherwise spread its sign over the upper bits. Both bytes
// must lie inside the string.
uint32_t u16_at(const std::string& bytes, size_t offset)
{
    return static_cast<unsigned char>(bytes[offset]) | static_cast<unsigned char>(bytes[offset + 1]) << 8;
}

// The low half comes first, so the bytes 50 4B 03 04 read as 0x04034B50. The helper returns an
// unsigned 32-bit value, so the shift by 16 cannot overflow a signed int.
uint32_t u32_at(const std::string& bytes, size_t offset)
{
    return u16_at(bytes, offset) | u16_at(bytes, offset + 2) << 16;
}

// A refused build is recorded as a failure and yields an empty string, on which the callers' later
// checks run.
std::string zip_of(std::vector<ZipEntry> entries)
{
    auto archive = build_stored_zip(std::move(entries));
    EXPECT_TRUE(archive.ok());
    return archive.ok() ? archive.value() : std::string();
}

} // namespace

TEST(ZipCrc32, StandardCheckValues)
{
    // The four zero bytes are given with their length, as a plain literal would end at the first
    // NUL. Their checksum is not 0, unlike that of empty data, so zero bytes do count.
    struct Case {
        std::string data;
        uint32_t crc;
    } cases[] = {
        { "", 0 },
        { "a", 0xE8B7BE43u },
        { "123456789", 0xCBF43926u },
        { std::string("\0\0\0\0", 4), 0x2144DF1Cu },
        { "The quick brown fox jumps over the lazy dog", 0x414FA339u },
    };
    for (auto const& c : cases)
        EXPECT_EQ(zip_crc32(c.data), c.crc) << c.data;
}

TEST(StoredZip, EmptyListIsTheBareEndRecord)
{
    auto archive = zip_of({});
    // The end record is 22 bytes: a 4-byte signature, then counts, size, offset and comment
    // length, all zero here.
    EXPECT_EQ(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(StoredZip, HeadersOffsetsAndSizes)
{
    // A Tibetan name (9 bytes, 3 characters) and an entry with empty data.
    std::string tibetan = "བོད";
    auto archive = zip_of({ { "a.txt", "hello" }, { tibetan, "" } });

    // First local record.
    EXPECT_EQ(archive.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(u16_at(archive, 4), 20u);
    // Bit 11 marks the name as UTF-8; it is set even for a plain ASCII name.
    EXPECT_EQ(u16_at(archive, 6), 0x0800u);
    EXPECT_EQ(u16_at(archive, 8), 0u);
    EXPECT_EQ(u32_at(archive, 10), 0u); // time and date
    EXPECT_EQ(u32_at(archive, 14), zip_crc32("hello"));
    // Nothing is compressed, so the stored size and the original size are equal.
    EXPECT_EQ(u32_at(archive, 18), 5u);
    EXPECT_EQ(u32_at(archive, 22), 5u);
    EXPECT_EQ(u16_at(archive, 26), 5u);
    EXPECT_EQ(u16_at(archive, 28), 0u);
    // With no extra field, the data follows the name directly.
    EXPECT_EQ(archive.substr(30, 10), "a.txthello");

    // Second local record: right after the first, 30 bytes plus the name.
    size_t second = 30 + 5 + 5;
    EXPECT_EQ(archive.substr(second, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(u16_at(archive, second + 6), 0x0800u);
    // The checksum of empty data is 0.
    EXPECT_EQ(u32_at(archive, second + 14), 0u);
    EXPECT_EQ(u32_at(archive, second + 18), 0u);
    EXPECT_EQ(u16_at(archive, second + 26), 9u);
    EXPECT_EQ(archive.substr(second + 30, 9), tibetan);

    // The second record starts at 40 and takes 39 bytes, so the central directory starts at 79.
    size_t central = second + 30 + 9;
    EXPECT_EQ(archive.substr(central, 4), std::string("PK\x01\x02", 4));
    EXPECT_EQ(u16_at(archive, central + 4), 20u);
    EXPECT_EQ(u16_at(archive, central + 6), 20u);
    EXPECT_EQ(u16_at(archive, central + 8), 0x0800u);
    EXPECT_EQ(u32_at(archive, central + 12), 0u);
    EXPECT_EQ(u32_at(archive, central + 16), zip_crc32("hello"));
    EXPECT_EQ(u32_at(archive, central + 42), 0u);
    EXPECT_EQ(archive.substr(central + 46, 5), "a.txt");
    size_t central_second = central + 46 + 5;
    EXPECT_EQ(u16_at(archive, central_second + 28), 9u);
    // A directory entry points back to its local record: 0 for the first, 40 for this one.
    EXPECT_EQ(u32_at(archive, central_second + 42), second);

    size_t end = central_second + 46 + 9;
    // The directory entries take 51 and 55 bytes, so the end record starts at 185 and the archive
    // is 207 bytes long. This check is fatal because the reads below rely on that length.
    ASSERT_EQ(archive.size(), end + 22);
    EXPECT_EQ(archive.substr(end, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(u16_at(archive, end + 8), 2u);
    EXPECT_EQ(u16_at(archive, end + 10), 2u);
    // The directory's size, 106 bytes, is the distance from 79 to 185.
    EXPECT_EQ(u32_at(archive, end + 12), 46u + 5 + 46 + 9);
    EXPECT_EQ(u32_at(archive, end + 16), central);
    EXPECT_EQ(u16_at(archive, end + 20), 0u);
}

TEST(StoredZip, InputBeyondTheFormatsFieldsIsRefused)
{
    // Name lengths and entry counts are 16-bit fields, so 65,535 is the largest value that fits
    // and 65,536 would wrap to 0. Both sides of each limit are tried.
    auto too_long_name = build_stored_zip({ { std::string(65'536, 'n'), "x" } });
    ASSERT_FALSE(too_long_name.ok());
    EXPECT_EQ(too_long_name.error(), os_error_text(EFBIG));
    EXPECT_TRUE(build_stored_zip({ { std::string(65'535, 'n'), "x" } }).ok());

    EXPECT_FALSE(build_stored_zip(std::vector<ZipEntry>(65'536)).ok());
    // These entries are all alike, so repeated names are no ground for refusal.
    EXPECT_TRUE(build_stored_zip(std::vector<ZipEntry>(65'535)).ok());
}

// Python's zipfile reads the archive back: names in order, data, checksums, methods.
TEST(StoredZip, PythonZipfileReadsItBack)
{
    TempDir dir;
    std::string tibetan = "ཀ་ཁ་ག།\n";
    auto archive = zip_of({ { "one.txt", "first" }, { "བོད/ཡིག.txt", tibetan }, { "empty", "" } });
    auto path = dir.path() / "test.zip";
    ASSERT_TRUE(write_file(path, archive).ok());

    // Entries built without a time have zero date fields, which Python decodes as 1980 with month
    // and day 0. Line breaks are printed as bars to keep each entry on one line.
    auto run = kelpa::testing::run_python(dir.path(), R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for info in z.infolist():
        assert info.compress_type == zipfile.ZIP_STORED
        assert info.date_time == (1980, 0, 0, 0, 0, 0)
        print(info.filename, z.read(info).decode("utf-8").replace("\n", "|"), sep="=")
)", { path.native() });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "one.txt=first\nབོད/ཡིག.txt=ཀ་ཁ་ག།|\nempty=\n");

    auto unzip = kelpa::testing::run_tool("unzip -t " + kelpa::testing::shell_quote(path.native()));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
}

TEST(ZipFiles, PacksFilesInOrderNamedByTheirLastComponent)
{
    TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    ASSERT_TRUE(write_file(dir.path() / "a" / "page.txt", "one").ok());
    ASSERT_TRUE(write_file(dir.path() / "b" / "page.txt", "two").ok());
    ASSERT_TRUE(write_file(dir.path() / "b" / "ཡིག.md", "# ཀ").ok());
    // The order is not alphabetical and two files share the name page.txt, so sorting or merging
    // by name would show.
    std::vector<fs::path> files { dir.path() / "b" / "ཡིག.md", dir.path() / "a" / "page.txt",
        dir.path() / "b" / "page.txt" };
    auto out = dir.path() / "out.zip";
    // The old content is far longer than the new archive, so a tail left behind would break the
    // comparison below.
    ASSERT_TRUE(write_file(out, std::string(100'000, 'x')).ok()); // replaced, not appended to

    // Each entry is dated by its file's modification time.
    std::tm local {};
    // Years count from 1900 and months from 0, so 4 is May. The -1 lets mktime work out daylight
    // saving itself.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 8;
    local.tm_min = 30;
    local.tm_sec = 15;
    local.tm_isdst = -1;
    std::time_t moment = std::mktime(&local);
    for (auto const& file : files) {
        // The pair holds the access time and then the modification time.
        timespec times[2] = { { moment, 0 }, { moment, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // The year is held as 2024 - 1980 = 44, and 15 seconds as 15 / 2 = 7, which reads back as 14.
    uint32_t dated = dos_date_time(moment);
    // 2024-05-01 08:30:14 (seconds are halved): the date in the high half, the time in the low half.
    EXPECT_EQ(dated, uint32_t { (44u << 9 | 5u << 5 | 1u) << 16 | (8u << 11 | 30u << 5 | 7u) });

    ASSERT_TRUE(zip_files(out, files).ok());
    auto expected = build_stored_zip({ { "ཡིག.md", "# ཀ", dated }, { "page.txt", "one", dated }, { "page.txt", "two", dated } });
    EXPECT_EQ(*read_file(out), expected.value());

    // A time before the format's first day is written as that day.
    EXPECT_EQ(dos_date_time(0), uint32_t { (1u << 5 | 1u) << 16 });
}

TEST(ZipFiles, AnUnreadableFileFailsBeforeTheArchiveIsTouched)
{
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "good.txt", "good").ok());
    auto out = dir.path() / "out.zip";
    // The readable file comes first, so the failure arises after one file has already been
    // accepted.
    std::vector<fs::path> files { dir.path() / "good.txt", dir.path() / "missing.txt" };

    auto failed = zip_files(out, files);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), os_error_text(ENOENT));
    EXPECT_FALSE(fs::exists(out));

    ASSERT_TRUE(write_file(out, "former").ok());
    files[1] = dir.path(); // a folder cannot be read as a file
    EXPECT_FALSE(zip_files(out, files).ok());
    // The former content must survive a failed call, so the inputs have to be read before the
    // output is opened for writing.
    EXPECT_EQ(*read_file(out), "former");

    // An archive that cannot be created: its folder does not exist.
    auto nowhere = zip_files(dir.path() / "no" / "out.zip", std::vector<fs::path> { dir.path() / "good.txt" });
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(), os_error_text(ENOENT));
}
