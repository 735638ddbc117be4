// The two Base64 decoders: the standard one and the strict one of the image
// route. What the strict one accepts is canonical (it encodes back to the same
// text), and every byte string survives encoding and decoding.

#include "base/base64.h"
#include "fuzz_check.h"
#include "http/http.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)base64_decode(text);
    if (auto strict = decode_base64_strict(text))
        FUZZ_EXPECT(base64_encode(*strict) == text);
    auto encoded = base64_encode(text);
    auto decoded = base64_decode(encoded);
    FUZZ_EXPECT(decoded && *decoded == text);
    auto strictly = decode_base64_strict(encoded);
    FUZZ_EXPECT(strictly && *strictly == text);
    return 0;
}
