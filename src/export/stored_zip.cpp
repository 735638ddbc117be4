/*
 * Builds ZIP archives in memory, without compression. The sizes are checked first; then each
 * entry's local header, name and data go into the archive while its directory record gathers in a
 * second buffer, which is appended at the end with the closing record. `zip_files` feeds this from
 * files on disk and replaces the target only once the whole archive exists.
 */
#include "export/export.h"

#include "base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>

namespace kelpa {

namespace {

constexpr uint16_t zip_version = 20;
constexpr uint16_t utf8_name_flag = 0x0800;
constexpr size_t local_header_size = 30;
constexpr size_t central_header_size = 46;
// Largest values of the 16- and 32-bit fields; the limits themselves are still accepted.
constexpr uint64_t u16_limit = std::numeric_limits<uint16_t>::max();
constexpr uint64_t u32_limit = std::numeric_limits<uint32_t>::max();

// Entry n is the result of pushing byte n through eight single-bit steps, so the checksum can take
// a whole byte with one lookup.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

// ZIP numbers are little-endian, whatever the machine: 0x0800 is written as 00 08.
void put_u16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_signature(std::string& out, char third, char fourth)
{
    out += 'P';
    out += 'K';
    out += third;
    out += fourth;
}

// The fields that the local and the central header share, from "version needed" on.
void put_common_fields(std::string& out, const ZipEntry& entry, uint32_t crc)
{
    put_u16(out, zip_version);
    put_u16(out, utf8_name_flag);
    put_u16(out, 0); // stored
    put_u16(out, static_cast<uint16_t>(entry.dos_time & 0xFFFF)); // time
    put_u16(out, static_cast<uint16_t>(entry.dos_time >> 16)); // date
    put_u32(out, crc);
    // Compressed and uncompressed size, equal because the data is stored as it is.
    put_u32(out, static_cast<uint32_t>(entry.data.size()));
    put_u32(out, static_cast<uint32_t>(entry.data.size()));
    put_u16(out, static_cast<uint16_t>(entry.name.size()));
    put_u16(out, 0); // extra field length
}

// True when every size and offset of the archive fits its field.
bool fits_zip_fields(const std::vector<ZipEntry>& entries)
{
    if (entries.size() > u16_limit)
        return false;
    uint64_t offset = 0;
    uint64_t central = 0;
    for (auto const& entry : entries) {
        if (entry.name.size() > u16_limit || entry.data.size() > u32_limit)
            return false;
        // Summed in 64 bits, so the total can pass the 32-bit limit and be noticed instead of
        // wrapping round.
        offset += local_header_size + entry.name.size() + entry.data.size();
        central += central_header_size + entry.name.size();
        if (offset > u32_limit)
            return false;
    }
    return central <= u32_limit;
}

} // namespace

uint32_t dos_date_time(std::time_t moment)
{
    std::tm local {};
    // An earlier year would make the year field negative, as it counts from 1980; a failed
    // conversion gets the same fallback.
    if (!::localtime_r(&moment, &local) || local.tm_year < 80)
        return uint32_t { (1 << 5) | 1 } << 16; // 1980-01-01 00:00
    // The year has 7 bits, so later years are held at 2107. Example: 2024-03-15 13:45:31 gives
    // date 44<<9 | 3<<5 | 15 = 0x586F and time 13<<11 | 45<<5 | 15 = 0x6DAF; the odd second is
    // lost.
    uint32_t date = static_cast<uint32_t>(((std::min(local.tm_year, 80 + 127) - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return date << 16 | time;
}

uint32_t zip_crc32(std::string_view data)
{
    // Starts with all bits set and flips them again at the end, so empty data gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        c = crc_table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Result<std::string> build_stored_zip(std::vector<ZipEntry> entries)
{
    // Must come first: the narrowing casts below and in the header writers lose nothing only
    // because every value has passed this check.
    if (!fits_zip_fields(entries))
        return fail(os_error_text(EFBIG));

    // The closing record takes 22 bytes, and each name is counted twice, for its local header and
    // its directory record. One entry "a" with 3 bytes of data needs 22 + 30 + 46 + 2 + 3 = 103.
    size_t total = 22;
    for (auto const& entry : entries)
        total += local_header_size + central_header_size + 2 * entry.name.size() + entry.data.size();

    std::string archive;
    archive.reserve(total);
    std::string central;
    uint32_t offset = 0;
    for (auto& entry : entries) {
        uint32_t crc = zip_crc32(entry.data);

        put_signature(archive, '\x03', '\x04');
        put_common_fields(archive, entry, crc);
        archive += entry.name;
        archive += entry.data;

        put_signature(central, '\x01', '\x02');
        put_u16(central, zip_version); // made by: MS-DOS attributes, version 2.0
        put_common_fields(central, entry, crc);
        put_u16(central, 0); // comment length
        put_u16(central, 0); // disk number start
        put_u16(central, 0); // internal attributes
        put_u32(central, 0); // external attributes
        // Where this entry's local header starts, so it is written before `offset` moves on. After
        // an entry "a" with 3 bytes, the next one starts at 30 + 1 + 3 = 34.
        put_u32(central, offset);
        central += entry.name;

        offset += static_cast<uint32_t>(local_header_size + entry.name.size() + entry.data.size());
        // The data is in the archive now; let it go before the next entry grows the buffer.
        std::string().swap(entry.data);
    }

    archive += central;
    put_signature(archive, '\x05', '\x06');
    put_u16(archive, 0); // this disk
    put_u16(archive, 0); // disk of the central directory
    put_u16(archive, static_cast<uint16_t>(entries.size()));
    put_u16(archive, static_cast<uint16_t>(entries.size()));
    put_u32(archive, static_cast<uint32_t>(central.size()));
    // After the loop `offset` is the length of all local entries, which is exactly where the
    // directory begins.
    put_u32(archive, offset);
    put_u16(archive, 0); // comment length
    return archive;
}

Result<void> zip_files(const fs::path& out, std::span<const fs::path> files)
{
    std::vector<ZipEntry> entries;
    entries.reserve(files.size());
    for (auto const& path : files) {
        auto data = read_file(path);
        if (!data.ok())
            return Failure(std::move(data).error());
        // "a/.." and "/" have no file name; "a/b/" has an empty one.
        auto name = path.filename();
        std::string text = (name.empty() || name == "." || name == "..") ? std::string("file") : path_text(name);
        struct stat info {};
        // If the file can't be examined after it was read, the entry is dated with the current
        // time and the export goes on.
        uint32_t modified = ::stat(path.c_str(), &info) == 0 ? dos_date_time(info.st_mtime) : dos_date_time(std::time(nullptr));
        entries.push_back({ std::move(text), std::move(data).value(), modified });
    }
    auto archive = TRY(build_stored_zip(std::move(entries)));
    return replace_file(out, archive);
}

} // namespace kelpa
