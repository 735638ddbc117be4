// The settings reader: settings that read are written back to a text that
// reads as the same settings.

#include "fuzz_check.h"
#include "settings/settings.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = parse_settings(text);
    if (!settings)
        return 0;
    auto again = parse_settings(settings_to_json(*settings));
    FUZZ_EXPECT(again.has_value());
    FUZZ_EXPECT(*again == *settings);
    return 0;
}
