// The server's reading of requests: Beast's parser behind our reader (empty
// lines skipped, the HTTP/2 preface, the head's limits), our checks of the head
// (version, framing, Host, Origin, absolute form), the route it asks for, and
// its body, chunked or of a declared length. The input is fed in pieces whose
// size its first byte chooses, as a connection feeds what arrives.

#include "fuzz_check.h"
#include "http/http.h"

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
    size_t piece = static_cast<unsigned char>(input.front()) % 32 + 1;
    input.remove_prefix(1);

    // A small head limit, so that inputs of a few kilobytes reach it.
    constexpr size_t head_bytes = 2048;
    RequestReader reader(head_bytes);
    std::string pending;
    size_t at = 0;
    size_t body = 0;
    bool checked = false;
    while (true) {
        size_t before = pending.size();
        if (reader.state() == RequestReader::State::Head) {
            size_t used = reader.read_head(pending);
            FUZZ_EXPECT(used <= before);
            pending.erase(0, used);
        }
        if (reader.state() == RequestReader::State::Body || reader.state() == RequestReader::State::Done) {
            if (!checked) {
                checked = true;
                auto& head = reader.head();
                FUZZ_EXPECT(!head.method.empty() && !head.target.empty());
                for (auto const& [name, value] : head.headers) {
                    FUZZ_EXPECT(!name.empty() && name.find_first_of(":\r\n") == std::string::npos);
                    FUZZ_EXPECT(value.find_first_of("\r\n") == std::string::npos);
                }
                auto refusal = check_request_head(head, 1224);
                if (!refusal) {
                    // A head that goes on names this server and a path of its own.
                    FUZZ_EXPECT(head.path.starts_with('/'));
                    FUZZ_EXPECT(head.target.starts_with(head.path));
                    FUZZ_EXPECT(!head.chunked || !head.content_length);
                    FUZZ_EXPECT(head.minor_version == 0 || head.minor_version == 1);
                    (void)match_route(head.method, head.path);
                    (void)route_methods(head.path);
                }
            }
        }
        if (reader.state() == RequestReader::State::Body) {
            size_t before_body = pending.size();
            size_t used = reader.read_body(pending, [&](std::string_view bytes) {
                body += bytes.size();
                return true;
            });
            FUZZ_EXPECT(used <= before_body);
            pending.erase(0, used);
        }
        bool waiting = reader.state() == RequestReader::State::Head || reader.state() == RequestReader::State::Body;
        if (!waiting || at >= input.size())
            break;
        pending.append(input.substr(at, piece));
        at += piece;
    }
    // What a head and body hold came from the input, and a head stays within its limit.
    FUZZ_EXPECT(body <= input.size());
    if (reader.state() == RequestReader::State::Failed)
        FUZZ_EXPECT(reader.failure() == 0 || (reader.failure() >= 400 && reader.failure() < 600));
    else if (reader.state() != RequestReader::State::Head)
        FUZZ_EXPECT(reader.head().target.size() <= head_bytes);
    return 0;
}
