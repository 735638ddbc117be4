// The multipart/form-data reader of the document upload, fed as the body arrives.

#include "http/http_internal.h"

#include "base/text.h"

namespace kelpa {

namespace {

// Splits a multipart/form-data body into part, data and part-end events and decodes the header
// values and text that come with it. feed() appends each piece to m_pending and runs step() until
// more bytes are needed, an error occurs or the closing delimiter is reached. step() moves from
// the preamble to a delimiter, then through head and data back to the next delimiter, taking
// handled bytes off the front of m_pending. finish() belongs after the last feed(), since only the
// state left behind shows whether the body was cut short.
constexpr std::string_view crlf = "\r\n";
// The most bytes of one part's header lines.
constexpr size_t part_head_limit = 16 * 1024;

// Only space and tab are trimmed; the result is a view into the caller's text, so it lives no
// longer than that text.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// `charset'language'percent-encoded` of RFC 5987; only UTF-8 and ASCII are read.
std::optional<std::string> decode_extended_value(std::string_view value)
{
    // The two quotes delimit the charset and the language, which is ignored. With
    // UTF-8'en'%E2%82%AC the encoded rest is %E2%82%AC, giving the three bytes of the euro sign. A
    // nullopt lets step() fall back to the plain filename parameter.
    auto first = value.find('\'');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = value.find('\'', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    auto charset = ascii_lowercase(value.substr(0, first));
    if (charset != "utf-8" && charset != "us-ascii")
        return std::nullopt;
    std::string out;
    auto encoded = value.substr(second + 1);
    for (size_t i = 0; i < encoded.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands, so "50%" survives
        // unchanged.
        if (encoded[i] == '%' && i + 2 < encoded.size() && hex_digit_value(encoded[i + 1]) >= 0 && hex_digit_value(encoded[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(encoded[i + 1]) * 16 + hex_digit_value(encoded[i + 2])));
            i += 2;
        } else {
            out.push_back(encoded[i]);
        }
    }
    // Percent decoding can produce any byte sequence, even under a charset of us-ascii, so
    // validity is restored only once all bytes are joined.
    return to_valid_utf8(out);
}

// Encodes one code point in one to four bytes; U+0F40, for example, becomes E0 BD 80. Surrogates
// are not checked here, so callers must replace them first, as decode_utf16 does.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

enum class Utf16 { Little, Big };

// Expects the byte-order mark to be gone already. Malformed input never fails: each unpaired
// surrogate, and an odd last byte, becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, Utf16 order)
{
    std::string out;
    auto unit = [&](size_t i) -> char32_t {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        return order == Utf16::Little ? (b << 8 | a) : (a << 8 | b);
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A high surrogate needs a whole second unit, hence the i + 3 bound. D83D followed by DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low surrogate; the loop's own step then skips the high one.
                i += 2;
                continue;
            }
        }
        append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
    if (i < bytes.size())
        append_utf8(out, 0xFFFD);
    return out;
}

} // namespace

std::optional<std::string> header_parameter(std::string_view value, std::string_view name)
{
    // Skips the leading token ("form-data", "text/plain"), then reads `;`-separated parameters.
    size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        auto equals = value.find('=', i);
        auto semicolon = value.find(';', i);
        // A segment without an equals sign of its own is skipped; otherwise the search would take
        // the sign of a later parameter and join the two into one key.
        if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
            i = semicolon;
            continue;
        }
        auto key = ascii_lowercase(trim_blanks(value.substr(i, equals - i)));
        size_t start = equals + 1;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t'))
            ++start;
        std::string parameter;
        size_t next;
        if (start < value.size() && value[start] == '"') {
            // Taken literally up to the closing quote: browsers send Windows
            // paths with their backslashes unescaped.
            auto close = value.find('"', start + 1);
            // A value whose closing quote is missing runs to the end of the text, and no parameter
            // is looked for after it.
            auto end = close == std::string_view::npos ? value.size() : close;
            parameter = std::string(value.substr(start + 1, end - start - 1));
            // The search for the next parameter starts at the closing quote, so a semicolon inside
            // a quoted file name does not split it.
            next = close == std::string_view::npos ? std::string_view::npos : value.find(';', close);
        } else {
            next = value.find(';', start);
            parameter = std::string(trim_blanks(value.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start)));
        }
        // Only the key was lowercased, so callers must pass the name in lowercase. The first match
        // wins when a parameter is repeated.
        if (key == name)
            return parameter;
        i = next;
    }
    return std::nullopt;
}

std::string decode_part_text(std::string_view bytes, std::string_view content_type)
{
    // A byte-order mark is tested before the declared charset and overrides it; it is removed from
    // the text.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return to_valid_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_utf16(bytes.substr(2), Utf16::Little);
    if (bytes.starts_with("\xFE\xFF"))
        return decode_utf16(bytes.substr(2), Utf16::Big);
    auto charset = ascii_lowercase(header_parameter(content_type, "charset").value_or("utf-8"));
    // Plain "utf-16" without a byte-order mark is read as little-endian.
    if (charset == "utf-16le" || charset == "utf-16")
        return decode_utf16(bytes, Utf16::Little);
    if (charset == "utf-16be")
        return decode_utf16(bytes, Utf16::Big);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        std::string out;
        // Each byte value is its own code point here, so E9 becomes U+00E9. The cast keeps bytes
        // above 7F from turning negative where char is signed.
        for (char byte : bytes)
            append_utf8(out, static_cast<unsigned char>(byte));
        return out;
    }
    return to_valid_utf8(bytes);
}

std::optional<std::string> multipart_boundary(std::string_view content_type)
{
    auto essence = ascii_lowercase(trim_unicode(content_type.substr(0, content_type.find(';'))));
    if (essence != "multipart/form-data")
        return std::nullopt;
    auto boundary = header_parameter(content_type, "boundary");
    // An empty boundary would leave a bare "--" as the delimiter, so it counts as missing.
    if (!boundary || boundary->empty())
        return std::nullopt;
    return boundary;
}

// m_next_delimiter is built from m_delimiter, which relies on m_delimiter being declared first in
// the class.
MultipartStream::MultipartStream(std::string_view boundary)
    : m_delimiter("--" + std::string(boundary))
    , m_next_delimiter(std::string(crlf) + m_delimiter)
{
}

Result<void, MultipartStream::Error> MultipartStream::feed(std::string_view bytes, Events& events)
{
    // Whatever follows the closing delimiter is ignored, and later calls succeed without storing
    // anything.
    if (m_state == State::Finished)
        return {};
    m_pending.append(bytes);
    bool progressed = true;
    // One piece may hold several heads and parts, so steps repeat while they report progress; a
    // step that leaves progressed false is waiting for bytes.
    while (progressed && m_state != State::Finished) {
        progressed = false;
        TRY_VOID(step(events, progressed));
    }
    if (m_state == State::Finished)
        m_pending.clear();
    return {};
}

Result<void, MultipartStream::Error> MultipartStream::step(Events& events, bool& progressed)
{
    auto malformed = [](std::string text) { return Failure(Error { true, std::move(text) }); };
    auto event = [](Result<void> result) -> Result<void, Error> {
        if (!result.ok())
            return Failure(Error { false, std::move(result).error() });
        return {};
    };
    // This view points into m_pending, so every branch must be done with it, and with anything cut
    // from it, before erasing.
    std::string_view pending = m_pending;
    switch (m_state) {
    case State::Preamble: {
        // A preamble before the first delimiter is allowed and skipped.
        if (m_at_start) {
            // The very first delimiter has no line break before it. While the bytes so far are
            // only a beginning of it, such as "--a" of "--abc", the decision waits.
            if (pending.size() < m_delimiter.size() && m_delimiter.starts_with(pending))
                return {};
            if (pending.starts_with(m_delimiter)) {
                m_pending.erase(0, m_delimiter.size());
                m_state = State::AfterDelimiter;
                progressed = true;
                return {};
            }
            m_at_start = false;
        }
        auto found = pending.find(m_next_delimiter);
        if (found == std::string_view::npos) {
            // Only what could begin a delimiter is kept.
            if (pending.size() >= m_next_delimiter.size())
                m_pending.erase(0, pending.size() - (m_next_delimiter.size() - 1));
            return {};
        }
        m_pending.erase(0, found + m_next_delimiter.size());
        m_state = State::AfterDelimiter;
        progressed = true;
        return {};
    }
    case State::AfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from a line break.
        if (pending.size() < 2)
            return {};
        if (pending.starts_with("--")) {
            m_state = State::Finished;
            progressed = true;
            return {};
        }
        // Blanks between the boundary and its line break are allowed. They stay in m_pending until
        // the break arrives, so their number is limited.
        size_t at = 0;
        while (at < pending.size() && (pending[at] == ' ' || pending[at] == '\t'))
            ++at;
        if (at > part_head_limit)
            return malformed("malformed multipart stream: no line break after the boundary");
        if (pending.size() < at + crlf.size())
            return {};
        if (pending.substr(at, crlf.size()) != crlf)
            return malformed("malformed multipart stream: no line break after the boundary");
        m_pending.erase(0, at + crlf.size());
        // Keeps a name or content type of the previous part from carrying over into this one.
        m_part = MultipartPart {};
        m_state = State::Head;
        progressed = true;
        return {};
    }
    case State::Head: {
        auto line_end = pending.find(crlf);
        if (line_end == std::string_view::npos) {
            if (pending.size() > part_head_limit)
                return malformed("malformed multipart stream: a part header is too long");
            return {};
        }
        auto line = pending.substr(0, line_end);
        // An empty line ends the head. The state changes before the event, so in_data() is already
        // true while part() runs.
        if (line.empty()) {
            m_pending.erase(0, crlf.size());
            m_state = State::Data;
            progressed = true;
            return event(events.part(std::move(m_part)));
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return malformed("malformed multipart stream: a part header without a colon");
        auto name = ascii_lowercase(trim_blanks(line.substr(0, colon)));
        auto value = trim_blanks(line.substr(colon + 1));
        if (name == "content-disposition") {
            m_part.name = header_parameter(value, "name");
            // When a part repeats this header, the last one counts, so an earlier file name must
            // not remain. A readable filename* takes precedence over filename.
            m_part.file_name.reset();
            if (auto extended = header_parameter(value, "filename*")) {
                if (auto decoded = decode_extended_value(*extended))
                    m_part.file_name = decoded;
            }
            if (!m_part.file_name)
                m_part.file_name = header_parameter(value, "filename");
        } else if (name == "content-type") {
            m_part.content_type = std::string(value);
        }
        m_pending.erase(0, line_end + crlf.size());
        progressed = true;
        return {};
    }
    case State::Data: {
        auto found = pending.find(m_next_delimiter);
        if (found == std::string_view::npos) {
            // All but what could begin the next delimiter is data.
            if (pending.size() < m_next_delimiter.size())
                return {};
            // With boundary "abc" the delimiter has 7 bytes, so of 10 pending bytes 4 are passed
            // on and 6 kept, as those could be its beginning. The event comes before the erase
            // because it is handed a view of these bytes.
            size_t data = pending.size() - (m_next_delimiter.size() - 1);
            TRY_VOID(event(events.data(pending.substr(0, data))));
            m_pending.erase(0, data);
            return {};
        }
        // An empty part reports no data, only its head and its end.
        if (found > 0)
            TRY_VOID(event(events.data(pending.substr(0, found))));
        // The line break before the delimiter belongs to the delimiter and is not part of the
        // data.
        m_pending.erase(0, found + m_next_delimiter.size());
        m_state = State::AfterDelimiter;
        progressed = true;
        return event(events.part_end());
    }
    case State::Finished:
        return {};
    }
    return {};
}

Result<void, MultipartStream::Error> MultipartStream::finish() const
{
    auto incomplete = [](std::string text) { return Failure(Error { true, std::move(text) }); };
    // Judges by the state alone. The default covers a body that stops right after a delimiter,
    // before either "--" or a line break has settled what follows.
    switch (m_state) {
    case State::Finished:
        return {};
    case State::Preamble:
        return incomplete("incomplete multipart stream: no opening boundary");
    case State::Head:
        return incomplete("incomplete multipart stream: the part headers do not end");
    case State::Data:
        return incomplete("incomplete multipart stream: a part has no closing boundary");
    default:
        return incomplete("incomplete multipart stream");
    }
}

} // namespace kelpa
