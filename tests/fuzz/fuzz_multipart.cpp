// The multipart/form-data reader of the document upload, with the helpers that
// read its part heads. The input is a Content-Type line, then the body; a first
// byte 'T' marks the body as cut at the size limit.

#include "fuzz_check.h"
#include "http/http_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bool truncated = !input.empty() && input.front() == 'T';
    auto line_end = input.find('\n');
    std::string_view content_type = input.substr(0, line_end);
    std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    auto boundary = multipart_boundary(content_type);
    if (!boundary)
        return 0;
    MultipartReader reader(body, *boundary, truncated);
    for (int parts = 0; parts < 64; ++parts) {
        auto part = reader.next_part();
        if (!part.ok() || !part.value())
            break;
        auto const& head = **part;
        auto name = upload_job_name(head.file_name);
        for (char c : name)
            FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        FUZZ_EXPECT(name.find_first_of("/\\") == std::string::npos);
        (void)header_parameter(head.content_type, "charset");
        if (parts % 2 == 0) {
            auto bytes = reader.part_data();
            if (!bytes.ok())
                break;
            FUZZ_EXPECT(bytes->data() >= body.data() && bytes->data() + bytes->size() <= body.data() + body.size());
            (void)decode_part_text(*bytes, head.content_type);
        }
    }
    return 0;
}
