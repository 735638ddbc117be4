// The server's reading of requests: the head up to its empty line, how the
// body is framed, and a chunked body after it, fed in pieces whose size the
// input's first byte chooses.

#include "fuzz_check.h"
#include "http/http_wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty())
        return 0;
    size_t piece = static_cast<unsigned char>(input.front()) % 16 + 1;
    input.remove_prefix(1);
    auto head_end = input.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return 0;
    auto request = parse_request_head(input.substr(0, head_end + 4));
    if (!request.ok()) {
        FUZZ_EXPECT(request.error() == 400 || request.error() == 414);
        return 0;
    }
    FUZZ_EXPECT(!request->method.empty() && !request->target.empty());
    for (auto const& [name, value] : request->headers) {
        FUZZ_EXPECT(!name.empty() && name.find_first_of(":\r\n \t") == std::string::npos);
        FUZZ_EXPECT(value.find_first_of("\r\n") == std::string::npos);
    }
    (void)wants_close(*request);
    (void)expects_continue(*request);
    auto framing = body_framing(*request);
    if (!framing.ok() || framing->kind != BodyFraming::Kind::Chunked)
        return 0;

    auto body = input.substr(head_end + 4);
    ChunkedDecoder decoder;
    size_t decoded = 0;
    for (size_t at = 0; at < body.size() && !decoder.done() && !decoder.failed(); at += piece) {
        auto part = body.substr(at, piece);
        size_t used = decoder.feed(part, [&](std::string_view bytes) { decoded += bytes.size(); });
        FUZZ_EXPECT(used <= part.size());
        if (used < part.size()) {
            FUZZ_EXPECT(decoder.done() || decoder.failed());
            break;
        }
    }
    FUZZ_EXPECT(decoded <= body.size());
    return 0;
}
