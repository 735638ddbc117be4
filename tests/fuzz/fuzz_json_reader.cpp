// The strict JSON reader, and the engine reply reader built on it: any input
// either reads or is refused with a message; it reads exactly when the JSON
// library itself accepts it, short of the reader's own refusals (a byte-order
// mark, a NUL byte, nesting past the limit); what reads is within the depth
// limit, and written out compactly it reads back as the same value.

#include "base/json.h"
#include "fuzz_check.h"
#include "sidecar/protocol.h"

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
    bool library_accepts = Json::accept(text);
    for (auto bom : { AllowBom::No, AllowBom::Yes }) {
        auto parsed = parse_json_strict(text, bom);
        if (!parsed.ok()) {
            auto const& error = parsed.error();
            FUZZ_EXPECT(!error.empty());
            bool own_refusal = error.find("byte-order mark") != std::string::npos
                || error.find("NUL byte") != std::string::npos || error.starts_with("nesting deeper than");
            if (!text.starts_with("\xEF\xBB\xBF"))
                FUZZ_EXPECT(!library_accepts || own_refusal);
            continue;
        }
        if (!text.starts_with("\xEF\xBB\xBF"))
            FUZZ_EXPECT(library_accepts);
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
