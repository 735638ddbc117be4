#include "export/export.h"

#include "base/text.h"

namespace kelpa {

namespace {

constexpr std::string_view content_types_xml
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
      "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
      "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
      "  <Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
      "</Types>\n";

constexpr std::string_view package_relationships_xml
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
      "  <Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/>\n"
      "</Relationships>\n";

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
// after the paragraph, double line spacing, Noto Serif Tibetan (Microsoft
// Himalaya for complex script runs) at 14 points (sizes in half-points).
constexpr std::string_view paragraph_head
    = "    <w:p>\n"
      "      <w:pPr>\n"
      "        <w:spacing w:after=\"160\" w:line=\"480\" w:lineRule=\"auto\"/>\n"
      "      </w:pPr>\n"
      "      <w:r>\n"
      "        <w:rPr>\n"
      "          <w:rFonts w:ascii=\"Noto Serif Tibetan\" w:hAnsi=\"Noto Serif Tibetan\" "
      "w:eastAsia=\"Noto Serif Tibetan\" w:cs=\"Microsoft Himalaya\"/>\n"
      "          <w:sz w:val=\"28\"/>\n"
      "          <w:szCs w:val=\"28\"/>\n"
      "        </w:rPr>\n"
      "        <w:t xml:space=\"preserve\">";

constexpr std::string_view paragraph_tail
    = "</w:t>\n"
      "      </w:r>\n"
      "    </w:p>";

} // namespace

std::vector<std::string> docx_paragraphs(std::string_view text)
{
    std::vector<std::string> lines;
    for (;;) {
        auto end = text.find('\n');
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

std::string docx_paragraph(std::string_view line)
{
    // XML 1.0 cannot carry some characters, not even escaped (controls, U+FFFE, U+FFFF);
    // left in, they would make every reader refuse the whole document.
    auto characters = xml_characters(line);
    std::string out;
    out.reserve(paragraph_head.size() + characters.size() + paragraph_tail.size());
    out += paragraph_head;
    for (char c : characters) {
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
    out += paragraph_tail;
    return out;
}

std::string docx_document_xml(std::string_view text)
{
    auto paragraphs = docx_paragraphs(text);
    size_t size = document_header.size() + document_trailer.size() + paragraphs.size();
    for (auto const& paragraph : paragraphs)
        size += paragraph.size();
    std::string document;
    document.reserve(size);
    document += document_header;
    for (size_t k = 0; k < paragraphs.size(); ++k) {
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
