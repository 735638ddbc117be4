/*
 * Builds a DOCX package in memory from plain text. Each line of the text becomes a paragraph, and
 * each paragraph is cut into runs of one script so that every run can carry its own font and
 * language. The XML is joined from constant fragments rather than made by an XML library, so a
 * fragment that opens an element relies on a later one to close it. `build_docx_package` puts the
 * finished document beside two fixed parts and zips them. The functions share no changing state.
 */
#include "export/export.h"

#include "base/text.h"

#include <optional>
#include <utility>

namespace kelpa {

namespace {

// The Override gives the document its own type, as the Default for "xml" would otherwise apply to
// it. Its part name must match the entry name used in `build_docx_package`, with a leading slash.
constexpr std::string_view content_types_xml
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
      "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
      "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
      "  <Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
      "</Types>\n";

// A reader finds the main document through this relationship. The target is relative to the
// package root, so moving the document means changing it here, in the content types and in the zip
// entry.
constexpr std::string_view package_relationships_xml
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
      "  <Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/>\n"
      "</Relationships>\n";

// Leaves `w:document` and `w:body` open for `document_trailer` to close after the last paragraph.
constexpr std::string_view document_header
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
      "  <w:body>\n";

// A4 (210 x 297 mm) in twentieths of a point, 2 cm margins.
constexpr std::string_view document_trailer
    = "\n"
      "    <w:sectPr>\n"
      "      <w:pgSz w:w=\"11906\" w:h=\"16838\"/>\n"
      "      <w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\"/>\n"
      "    </w:sectPr>\n"
      "  </w:body>\n"
      "</w:document>\n";

// Formatting sits in every paragraph, as the package has no styles part: 8 points
// after the paragraph, double line spacing.
constexpr std::string_view paragraph_head
    = "    <w:p>\n"
      "      <w:pPr>\n"
      "        <w:spacing w:after=\"160\" w:line=\"480\" w:lineRule=\"auto\"/>\n"
      "      </w:pPr>";

constexpr std::string_view paragraph_tail = "\n    </w:p>";

// Each script's run names the face the program ships or installs for it (the same
// faces as the PDF and EPUB exports) in every font slot, and the run's language in
// the slot a word processor files the script under, so that it neither guesses
// the face (a Japanese one for Chinese text) nor the language; 14 points.
constexpr std::string_view tibetan_run
    = "\n      <w:r>\n"
      "        <w:rPr>\n"
      "          <w:rFonts w:ascii=\"Noto Serif Tibetan\" w:hAnsi=\"Noto Serif Tibetan\" "
      "w:eastAsia=\"Noto Serif Tibetan\" w:cs=\"Noto Serif Tibetan\"/>\n"
      "          <w:sz w:val=\"28\"/>\n"
      "          <w:szCs w:val=\"28\"/>\n"
      "          <w:lang w:val=\"bo-CN\" w:eastAsia=\"bo-CN\" w:bidi=\"bo-CN\"/>\n"
      "        </w:rPr>\n"
      "        <w:t xml:space=\"preserve\">";

// Like the other two run heads, it ends inside an open `w:t`, which `run_tail` closes.
// `xml:space="preserve"` keeps the spaces at the ends of a run, which matter because the space
// between two scripts falls at the end of a run.
constexpr std::string_view chinese_run
    = "\n      <w:r>\n"
      "        <w:rPr>\n"
      "          <w:rFonts w:ascii=\"Noto Serif CJK SC\" w:hAnsi=\"Noto Serif CJK SC\" "
      "w:eastAsia=\"Noto Serif CJK SC\" w:cs=\"Noto Serif CJK SC\" w:hint=\"eastAsia\"/>\n"
      "          <w:sz w:val=\"28\"/>\n"
      "          <w:szCs w:val=\"28\"/>\n"
      "          <w:lang w:val=\"zh-CN\" w:eastAsia=\"zh-CN\"/>\n"
      "        </w:rPr>\n"
      "        <w:t xml:space=\"preserve\">";

constexpr std::string_view latin_run
    = "\n      <w:r>\n"
      "        <w:rPr>\n"
      "          <w:rFonts w:ascii=\"Noto Serif\" w:hAnsi=\"Noto Serif\" w:eastAsia=\"Noto Serif\" "
      "w:cs=\"Noto Serif\"/>\n"
      "          <w:sz w:val=\"28\"/>\n"
      "          <w:szCs w:val=\"28\"/>\n"
      "          <w:lang w:val=\"en-US\"/>\n"
      "        </w:rPr>\n"
      "        <w:t xml:space=\"preserve\">";

constexpr std::string_view run_tail
    = "</w:t>\n"
      "      </w:r>";

enum class Script { Tibetan, Chinese, Latin };

// The tag stands for the script in `DocxRun::language`, and `run_head` turns it back into markup.
// A new script needs a tag here, a run head with the same `w:lang` value and a branch in
// `run_head`.
constexpr std::string_view language_tag(Script script)
{
    return script == Script::Tibetan ? "bo-CN" : script == Script::Chinese ? "zh-CN" : "en-US";
}

std::string_view run_head(std::string_view language)
{
    if (language == language_tag(Script::Tibetan))
        return tibetan_run;
    if (language == language_tag(Script::Chinese))
        return chinese_run;
    // Any tag that is neither Tibetan nor Chinese gets the Latin run, so an unknown language still
    // yields well-formed markup.
    return latin_run;
}

// The script of a character; none for white space, which stays with the run
// it stands in.
std::optional<Script> script_of(char32_t c)
{
    // Must come before the Chinese ranges: the ideographic space U+3000 also lies in the CJK
    // punctuation range below and would otherwise start a Chinese run.
    if (c == ' ' || c == '\t' || c == '\r' || c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B))
        return std::nullopt;
    if (c >= 0x0F00 && c <= 0x0FFF)
        return Script::Tibetan;
    bool han = (c >= 0x2E80 && c <= 0x2FDF) // radicals
        || (c >= 0x3000 && c <= 0x303F)     // CJK punctuation
        || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFE30 && c <= 0xFE4F)     // compatibility forms
        || (c >= 0xFF00 && c <= 0xFFEF)     // full-width forms
        || (c >= 0x20000 && c <= 0x3FFFF);
    // Latin is the remainder, so ASCII digits and punctuation count as Latin too: "中1" makes two
    // runs.
    return han ? Script::Chinese : Script::Latin;
}

// The code point that starts at `at` of valid UTF-8 text, and its length.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at)
{
    // `char` may be signed, in which case a byte such as 0xE0 would be negative and pass the `lead
    // < 0x80` test. Continuation bytes are read without a bounds check, so `text` must hold the
    // whole sequence.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return { lead, 1 };
    if (lead < 0xE0)
        return { static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2 };
    // For example, E0 BD 80 gives 0 << 12 | 0x3D << 6 | 0 = 0x0F40, a Tibetan letter, with length
    // 3.
    if (lead < 0xF0)
        return { static_cast<char32_t>((lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3 };
    return { static_cast<char32_t>(
                 (lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
        4 };
}

void append_escaped(std::string& out, std::string_view text)
{
    // Going byte by byte works for UTF-8, as the bytes of a multi-byte character are all 0x80 or
    // above and can't be mistaken for one of these five.
    for (char c : text) {
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

// Splits at each newline and keeps empty lines: "a\n\nb" gives three paragraphs, "a\n" gives two
// and an empty text gives one, so the document body has at least one paragraph.
std::vector<std::string> docx_paragraphs(std::string_view text)
{
    std::vector<std::string> lines;
    for (;;) {
        auto end = text.find('\n');
        // Without a further newline `end` is npos, and `substr` takes all that is left.
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    std::vector<std::string> paragraphs;
    paragraphs.reserve(lines.size());
    for (auto const& line : lines)
        paragraphs.push_back(docx_paragraph(line));
    return paragraphs;
}

// Walks the line by code point and opens a run when the script changes. White space never opens
// one: "ཀ 中" gives "ཀ " and "中", while in " 中" the leading space waits in `pending` and becomes
// the start of the Chinese run.
std::vector<DocxRun> docx_runs(std::string_view line)
{
    std::vector<DocxRun> runs;
    std::optional<Script> current;
    std::string pending; // white space before the first character of a script
    for (size_t at = 0; at < line.size();) {
        auto [c, length] = code_point_at(line, at);
        auto piece = line.substr(at, length);
        at += length;
        auto script = script_of(c);
        if (!script) {
            if (runs.empty())
                pending += piece;
            else
                runs.back().text += piece;
            continue;
        }
        if (!current || *script != *current) {
            runs.push_back(DocxRun { std::string(language_tag(*script)), std::move(pending) });
            // A moved-from string has an unspecified value, so it is emptied before a later run
            // can take it over.
            pending.clear();
            current = script;
        }
        runs.back().text += piece;
    }
    // An empty or blank line still gets one run, holding its white space if any, so the result is
    // never empty.
    if (runs.empty())
        runs.push_back(DocxRun { std::string(language_tag(Script::Tibetan)), std::move(pending) });
    return runs;
}

std::string docx_paragraph(std::string_view line)
{
    // XML 1.0 cannot carry some characters, not even escaped (controls, U+FFFE, U+FFFF);
    // left in, they would make every reader refuse the whole document.
    auto characters = xml_characters(line);
    auto runs = docx_runs(characters);
    std::string out;
    // Only a capacity estimate, with 420 bytes allowed for the markup of each run. Escaping can
    // lengthen the text beyond it, and the string then simply grows.
    out.reserve(paragraph_head.size() + paragraph_tail.size() + characters.size() + runs.size() * 420);
    out += paragraph_head;
    for (auto const& run : runs) {
        out += run_head(run.language);
        append_escaped(out, run.text);
        out += run_tail;
    }
    out += paragraph_tail;
    return out;
}

std::string docx_document_xml(std::string_view text)
{
    auto paragraphs = docx_paragraphs(text);
    // The paragraph count allows for the newlines between paragraphs, one more than are written.
    size_t size = document_header.size() + document_trailer.size() + paragraphs.size();
    for (auto const& paragraph : paragraphs)
        size += paragraph.size();
    std::string document;
    document.reserve(size);
    document += document_header;
    for (size_t k = 0; k < paragraphs.size(); ++k) {
        // `paragraph_tail` ends without a newline and `document_trailer` starts with one, so only
        // the gaps between paragraphs need one.
        if (k > 0)
            document += '\n';
        document += paragraphs[k];
    }
    document += document_trailer;
    return document;
}

Result<std::string> build_docx_package(std::string_view text)
{
    std::vector<ZipEntry> entries;
    entries.push_back({ "[Content_Types].xml", std::string(content_types_xml) });
    entries.push_back({ "_rels/.rels", std::string(package_relationships_xml) });
    entries.push_back({ "word/document.xml", docx_document_xml(text) });
    return build_stored_zip(std::move(entries));
}

} // namespace kelpa
