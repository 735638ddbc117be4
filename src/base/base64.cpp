/*
 * Converts between bytes and Base64 text with OpenSSL's block functions, sizing the output
 * beforehand and trimming it afterwards.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace kelpa {

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Every started group of 3 bytes gives 4 characters: 5 bytes make (5 + 2) / 3 = 2 groups, so 8
    // characters.
    out.resize(4 * ((bytes.size() + 2) / 3));
    // EVP_EncodeBlock takes an int length; encode in chunks that are multiples of 3.
    constexpr size_t chunk = 3 * 1024 * 1024;
    size_t in = 0, written = 0;
    while (in < bytes.size()) {
        size_t n = std::min(chunk, bytes.size() - in);
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
            reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n));
        written += static_cast<size_t>(w);
        in += n;
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.resize(3 * (text.size() / 4));
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes. For "TQ==" it returns 3; the two '='
    // are subtracted and the single byte "M" remains.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

} // namespace kelpa
