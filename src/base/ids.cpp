/*
 * Turns random bytes into version-4 UUIDs and spells them either as 32 plain hex digits behind a
 * prefix or with hyphens; the id check accepts the first form.
 */
#include "base/ids.h"

#include <openssl/rand.h>
#include <stdexcept>
#include <sys/random.h>

namespace kelpa {

void random_bytes(unsigned char* out, size_t count)
{
    // Only a return of 1 means the buffer was filled; otherwise all bytes are drawn from the
    // kernel, which may give fewer than asked, hence the loop.
    if (RAND_bytes(out, static_cast<int>(count)) == 1)
        return;
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::getrandom(out + got, count - got, 0);
        if (n <= 0)
            throw std::runtime_error("no random bytes from the operating system");
        got += static_cast<size_t>(n);
    }
}

namespace {

void uuid_v4(unsigned char bytes[16])
{
    random_bytes(bytes, 16);
    // The high digit of byte 6 becomes the version, 4 (0xAB gives 0x4B), and the top two bits of
    // byte 8 become 10 (0xFF gives 0xBF).
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

constexpr char hex_digits[] = "0123456789abcdef";

} // namespace

std::string new_record_id(std::string_view prefix)
{
    unsigned char bytes[16];
    uuid_v4(bytes);
    std::string out(prefix);
    for (unsigned char b : bytes) {
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0x0F];
    }
    return out;
}

bool is_record_id(std::string_view id, std::string_view prefix)
{
    if (id.size() != prefix.size() + 32 || id.substr(0, prefix.size()) != prefix)
        return false;
    for (char c : id.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string new_uuid_text()
{
    unsigned char bytes[16];
    uuid_v4(bytes);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex_digits[bytes[i] >> 4];
        out += hex_digits[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace kelpa
