#pragma once

// Shared by the files of src/http; other folders include only http.h.

#include "http/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// The head of one part of a multipart/form-data body.
struct MultipartPart {
    std::optional<std::string> name;      // the form-field name
    std::optional<std::string> file_name; // the filename (or filename*) parameter
    std::string content_type;             // empty when the part has none
};

// Reads a multipart/form-data body part by part. `truncated` says that the body
// was cut at the size limit: running into its end is then "length limit
// exceeded" rather than a malformed body.
class MultipartReader {
public:
    MultipartReader(std::string_view body, std::string_view boundary, bool truncated);

    // The head of the next part (the data of the current one is skipped when it
    // was not read); none after the closing delimiter. Errors are the reader's text.
    Result<std::optional<MultipartPart>> next_part();
    // The data of the part whose head was read last.
    Result<std::string_view> part_data();

private:
    Result<size_t> find_data_end();
    std::string end_error(std::string_view what) const;

    std::string_view m_body;
    std::string m_delimiter;
    bool m_truncated { false };
    size_t m_position { 0 };   // where the next delimiter is expected
    size_t m_data_start { 0 };
    bool m_in_part { false };
    bool m_started { false };
    bool m_finished { false };
};

// The text of a part, decoded by the charset of its content type (UTF-8 when
// there is none or it is unknown); a byte-order mark selects UTF-8 or UTF-16.
std::string decode_part_text(std::string_view bytes, std::string_view content_type);

// A parameter of a header value such as `form-data; name="file"` (names compare
// without case; quoted values are taken literally, backslashes included).
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

} // namespace kelpa
