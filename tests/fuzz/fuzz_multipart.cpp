// The multipart/form-data reader of the document upload, fed in pieces as the
// body arrives, with the helpers that read its part heads. The input is a
// piece-size byte, a Content-Type line, then the body.

#include "fuzz_check.h"
#include "http/http_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

namespace {

// Checks the order of the events and what each carries.
class Checker final : public MultipartStream::Events {
public:
    Result<void> part(MultipartPart head) override
    {
        FUZZ_EXPECT(!m_in_part);
        m_in_part = true;
        auto name = upload_job_name(head.file_name);
        for (char c : name)
            FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        FUZZ_EXPECT(name.find_first_of("/\\") == std::string::npos);
        (void)header_parameter(head.content_type, "charset");
        m_type = head.content_type;
        m_text.clear();
        return {};
    }
    Result<void> data(std::string_view bytes) override
    {
        FUZZ_EXPECT(m_in_part);
        FUZZ_EXPECT(!bytes.empty());
        m_data += bytes.size();
        if (m_text.size() < 4096)
            m_text.append(bytes.substr(0, 4096 - m_text.size()));
        return {};
    }
    Result<void> part_end() override
    {
        FUZZ_EXPECT(m_in_part);
        m_in_part = false;
        (void)decode_part_text(m_text, m_type);
        return {};
    }
    size_t data_bytes() const { return m_data; }

private:
    bool m_in_part { false };
    size_t m_data { 0 };
    std::string m_type;
    std::string m_text;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty())
        return 0;
    size_t piece = static_cast<unsigned char>(input.front()) % 64 + 1;
    input.remove_prefix(1);
    auto line_end = input.find('\n');
    std::string_view content_type = input.substr(0, line_end);
    std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    auto boundary = multipart_boundary(content_type);
    if (!boundary)
        return 0;
    MultipartStream reader(*boundary);
    Checker checker;
    bool failed = false;
    for (size_t at = 0; at < body.size() && !failed; at += piece)
        failed = !reader.feed(body.substr(at, piece), checker).ok();
    if (!failed)
        (void)reader.finish();
    FUZZ_EXPECT(checker.data_bytes() <= body.size());
    return 0;
}
