// The update manifest reader: any body is read or refused with one of the
// updater's messages.

#include "fuzz_check.h"
#include "update/update_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest = manifest_from_body(body);
    if (!manifest.ok())
        FUZZ_EXPECT(!manifest.error().empty());
    return 0;
}
