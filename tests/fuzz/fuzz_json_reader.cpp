// The strict JSON reader, and the engine reply reader built on it: any input
// either reads or is refused with a message; what reads is within the depth
// limit, and written out compactly it reads back as the same value.

#include "base/json.h"
#include "fuzz_check.h"
#include "sidecar/sidecar.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

namespace {

size_t depth_of(const Json& value)
{
    // Iterative: the point is to check the bound, not to rely on it.
    size_t deepest = 0;
    std::vector<std::pair<const Json*, size_t>> stack { { &value, 1 } };
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured())
            continue;
        deepest = std::max(deepest, depth);
        for (auto const& child : *node)
            stack.push_back({ &child, depth + 1 });
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto bom : { AllowBom::No, AllowBom::Yes }) {
        auto parsed = parse_json_strict(text, bom);
        if (!parsed.ok()) {
            FUZZ_EXPECT(!parsed.error().empty());
            continue;
        }
        FUZZ_EXPECT(depth_of(parsed->value) <= json_depth_limit);
        FUZZ_EXPECT(text.find('\0') == std::string_view::npos);
        (void)parsed->duplicate_in(parsed->value);
        (void)parsed->duplicate_at("/0");
        auto written = dump_compact(parsed->value);
        auto again = parse_json_strict(written);
        FUZZ_EXPECT(again.ok());
        FUZZ_EXPECT(again->value == parsed->value);
        FUZZ_EXPECT(dump_compact(again->value) == written);
    }
    (void)judge_reply(text, 1);
    return 0;
}
