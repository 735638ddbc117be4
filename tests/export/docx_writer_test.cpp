/*
 * Checks the Word document made from plain text, from the bytes of the package down to the
 * language of each run. The helpers unpack the archive and cut out run texts by plain searching,
 * which works because the entries are stored uncompressed and the opening w:t tag is always
 * written the same way. The C++ tests pin sizes, paragraph splitting, escaping and script changes.
 * The last two hand the finished file to Python, so that independent ZIP, XML and Word readers
 * judge it as well.
 */
#include "export/export.h"
#include "export_test_support.h"

#include <gtest/gtest.h>

using namespace kelpa;
using kelpa::testing::TempDir;

namespace {

// The entries of a stored archive as written by build_stored_zip: (name, data) in order.
std::vector<std::pair<std::string, std::string>> stored_entries(const std::string& archive)
{
    // Numbers in a ZIP are little-endian. Each byte goes through unsigned char first, since a
    // plain char may be signed and a byte from 0x80 up would turn into a huge value.
    auto u16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(archive[at]) | static_cast<unsigned char>(archive[at + 1]) << 8);
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<std::pair<std::string, std::string>> entries;
    size_t at = 0;
    // The walk goes from one local file header to the next and stops at the first other signature,
    // where the central directory begins.
    while (archive.compare(at, 4, std::string("PK\x03\x04", 4)) == 0) {
        EXPECT_EQ(u16(at + 8), 0u) << "stored";
        size_t size = u32(at + 18);
        size_t name = u16(at + 26);
        entries.emplace_back(archive.substr(at + 30, name), archive.substr(at + 30 + name, size));
        // A header takes 30 bytes, followed by the name and the data; the step counts on there
        // being no extra field between them. For _rels/.rels, with 11 name bytes and 303 data
        // bytes, the next header lies 344 bytes further on.
        at += 30 + name + size;
    }
    return entries;
}

std::string document_of(std::string_view text)
{
    auto package = build_docx_package(text);
    EXPECT_TRUE(package.ok());
    auto entries = stored_entries(package.value());
    EXPECT_EQ(entries.size(), 3u);
    // The count check above records a failure but does not stop, so an archive with too few
    // entries must not be indexed here.
    return entries.size() == 3 ? entries[2].second : std::string();
}

size_t count(std::string_view text, std::string_view part)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits would count separately.
    // The tags counted in these tests cannot overlap themselves.
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The texts of the w:t elements, in order.
std::vector<std::string> run_texts(const std::string& document)
{
    std::vector<std::string> texts;
    std::string open = "<w:t xml:space=\"preserve\">";
    for (auto at = document.find(open); at != std::string::npos; at = document.find(open, at + 1)) {
        auto start = at + open.size();
        // The text is returned as written, with entities such as &lt; left in place, so the
        // escaping itself can be compared.
        texts.push_back(document.substr(start, document.find("</w:t>", start) - start));
    }
    return texts;
}

} // namespace

TEST(DocxPackage, FixedPartsHaveTheirExactSizesAndOrder)
{
    auto package = build_docx_package("");
    ASSERT_TRUE(package.ok());
    auto entries = stored_entries(package.value());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "[Content_Types].xml");
    EXPECT_EQ(entries[1].first, "_rels/.rels");
    EXPECT_EQ(entries[2].first, "word/document.xml");
    // These are byte counts of fixed XML. Any edit to those parts, even of white space, has to be
    // matched here.
    EXPECT_EQ(entries[0].second.size(), 441u);
    EXPECT_EQ(entries[1].second.size(), 303u);
    // Header 151 + one empty paragraph (one empty Tibetan run) + trailer 173.
    EXPECT_EQ(entries[2].second.size(), 151u + 480u + 173u);
    EXPECT_EQ(docx_paragraph("").size(), 480u);
    EXPECT_TRUE(entries[2].second.ends_with("</w:document>\n"));
    EXPECT_TRUE(entries[2].second.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"));
    EXPECT_EQ(count(entries[2].second, "\r"), 0u);
}

TEST(DocxPackage, EveryLineIsOneParagraph)
{
    struct Case {
        std::string text;
        std::vector<std::string> runs;
    } cases[] = {
        { "", { "" } },
        { "ཀ་ཁ\nག་ང", { "ཀ་ཁ", "ག་ང" } },
        { "line\n", { "line", "" } },
        { "\n\n", { "", "", "" } },
        { "one\r\ntwo", { "one\r", "two" } },
        { "a\n\nb", { "a", "", "b" } },
    };
    for (auto const& c : cases) {
        auto document = document_of(c.text);
        EXPECT_EQ(run_texts(document), c.runs) << c.text;
        // Each line in the table is of one script, which is why the number of runs and the number
        // of paragraphs can be compared with the same value.
        EXPECT_EQ(count(document, "<w:p>"), c.runs.size()) << c.text;
        EXPECT_EQ(docx_paragraphs(c.text).size(), c.runs.size()) << c.text;
    }
}

TEST(DocxPackage, EscapesMarkupAndDropsControlCharacters)
{
    struct Case {
        std::string line;
        std::string written;
    } cases[] = {
        { "a<b & 'c' d", "a&lt;b &amp; &apos;c&apos; d" },
        { "\"x\" > y", "&quot;x&quot; &gt; y" },
        { std::string("f\x0C" "v\x0B" "n\0z", 7), "fvnz" },
        { "tab\there", "tab\there" },
        { "\x7F" "བོད་ཡིག་", "\x7F" "བོད་ཡིག་" },
        { "&amp;", "&amp;amp;" },
        { "ཀ\uFFFE་ཁ\uFFFF", "ཀ་ཁ" },
        { "bad\xFF" "byte", "bad\uFFFDbyte" },
    };
    for (auto const& c : cases) {
        auto texts = run_texts(docx_paragraph(c.line));
        // A line may be split into several runs, so their texts are joined before the comparison.
        std::string joined;
        for (auto const& text : texts)
            joined += text;
        EXPECT_EQ(joined, c.written) << c.line;
    }
}

TEST(DocxPackage, ALineIsCutIntoRunsWhereItsScriptChanges)
{
    using Runs = std::vector<DocxRun>;
    struct Case {
        std::string line;
        Runs runs;
    } cases[] = {
        { "", { { "bo-CN", "" } } },
        { "  ", { { "bo-CN", "  " } } },
        { "བོད་ཡིག།", { { "bo-CN", "བོད་ཡིག།" } } },
        // White space stays with the run before it; leading white space goes to the first run.
        { " བོད་ཡིག ISBN 978-7 藏文，经 ༢༠༢༤ 2024",
            { { "bo-CN", " བོད་ཡིག " }, { "en-US", "ISBN 978-7 " }, { "zh-CN", "藏文，经 " }, { "bo-CN", "༢༠༢༤ " },
                { "en-US", "2024" } } },
        { "prajñāpāramitā śūnyatā", { { "en-US", "prajñāpāramitā śūnyatā" } } },
        { "《甘珠尔》（ＡＢ）　𠀀", { { "zh-CN", "《甘珠尔》（ＡＢ）　𠀀" } } },
        { "ཀ　ཁ", { { "bo-CN", "ཀ　ཁ" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(docx_runs(c.line), c.runs) << c.line;
    // Every run is a w:r of its own, with its language.
    auto paragraph = docx_paragraph("ཀ a 汉");
    // The three scripts in the line give three runs, and the exact tags below show that the Latin
    // one names no East Asian or bidirectional language.
    EXPECT_EQ(count(paragraph, "<w:r>"), 3u);
    EXPECT_EQ(count(paragraph, "<w:lang w:val=\"bo-CN\" w:eastAsia=\"bo-CN\" w:bidi=\"bo-CN\"/>"), 1u);
    EXPECT_EQ(count(paragraph, "<w:lang w:val=\"en-US\"/>"), 1u);
    EXPECT_EQ(count(paragraph, "<w:lang w:val=\"zh-CN\" w:eastAsia=\"zh-CN\"/>"), 1u);
    EXPECT_EQ(count(paragraph, "Microsoft Himalaya"), 0u);
}

// Python reads the package as a ZIP and parses every part as XML; the paragraph
// texts come back as the lines of the input.
TEST(DocxPackage, PythonReadsTheDocumentBack)
{
    TempDir dir;
    std::string text = "བོད་ཀྱི་ཡི་གེ།\n<ཀ> & \"ཁ\" 'ག'\n\n\tསྔོན་པོ\r";
    auto package = build_docx_package(text);
    ASSERT_TRUE(package.ok());
    auto path = dir.path() / "doc.docx";
    ASSERT_TRUE(write_file(path, package.value()).ok());
    // The expected text travels in a file, so its quotes, tab, line feeds and carriage return
    // reach Python unchanged. The script opens it with newline="" because Python would otherwise
    // translate the carriage return.
    auto expected = dir.path() / "expected.txt";
    ASSERT_TRUE(write_file(expected, text).ok());

    // A failed assert ends Python with a non-zero status, and its message is in the output shown
    // below. Besides the texts, the script checks that all four font slots of a run name the face
    // for its language. Word gives sz in half points, so 28 means 14 points.
    auto run = kelpa::testing::run_python(dir.path(), R"(
import sys, zipfile
import xml.etree.ElementTree as ET
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    assert z.namelist() == ["[Content_Types].xml", "_rels/.rels", "word/document.xml"], z.namelist()
    types = ET.fromstring(z.read("[Content_Types].xml"))
    assert types.tag == "{http://schemas.openxmlformats.org/package/2006/content-types}Types"
    rels = ET.fromstring(z.read("_rels/.rels"))
    rel = rels[0]
    assert rel.get("Target") == "word/document.xml"
    assert rel.get("Type").endswith("/officeDocument/2006/relationships/officeDocument")
    body = ET.fromstring(z.read("word/document.xml")).find(W + "body")
    paragraphs = body.findall(W + "p")
    texts = ["".join(t.text or "" for t in p.iter(W + "t")) for p in paragraphs]
    faces = {"bo-CN": "Noto Serif Tibetan", "zh-CN": "Noto Serif CJK SC", "en-US": "Noto Serif"}
    for p in paragraphs:
        assert p.find(W + "pPr/" + W + "spacing").get(W + "line") == "480"
        for run in p.findall(W + "r"):
            language = run.find(W + "rPr/" + W + "lang").get(W + "val")
            fonts = run.find(W + "rPr/" + W + "rFonts")
            for slot in ("ascii", "hAnsi", "eastAsia", "cs"):
                assert fonts.get(W + slot) == faces[language], (language, slot)
            assert run.find(W + "rPr/" + W + "sz").get(W + "val") == "28"
    size = body.find(W + "sectPr/" + W + "pgSz")
    assert (size.get(W + "w"), size.get(W + "h")) == ("11906", "16838")
expected = open(sys.argv[2], encoding="utf-8", newline="").read().split("\n")
# An XML parser turns a CR in text into a line feed.
expected = [line.replace("\r", "\n") for line in expected]
assert texts == expected, (texts, expected)
print("ok", len(texts))
)", { path.native(), expected.native() });
    EXPECT_EQ(run.status, 0) << run.output;
    // Three line feeds in the text make four paragraphs, one of them empty.
    EXPECT_EQ(run.output, "ok 4\n");
}

// python-docx, the reader of Word documents in Python, opens a document whose text
// mixes scripts and holds characters XML cannot carry, and reads every line back.
TEST(DocxPackage, PythonDocxReadsMixedTextAndSkipsWhatXmlCannotCarry)
{
    TempDir dir;
    // The last line holds two noncharacters and two control characters around its letters, and
    // only the letters may come back.
    std::string text = "བཀྲ་ཤིས་བདེ་ལེགས། ISBN 978-7-105-12345-6\nprajñāpāramitā śūnyatā ß 藏文 ༢༠༢༤ 2024\n"
                       "ཀ\uFFFE\x0C" "ཁ\uFFFF\x01";
    auto package = build_docx_package(text);
    ASSERT_TRUE(package.ok());
    auto path = dir.path() / "doc.docx";
    ASSERT_TRUE(write_file(path, package.value()).ok());
    auto run = kelpa::testing::run_python(dir.path(), R"(
import sys
try:
    import docx
except ImportError:
    print("skip")
    sys.exit(0)
print("|".join(p.text for p in docx.Document(sys.argv[1]).paragraphs))
)", { path.native() });
    ASSERT_EQ(run.status, 0) << run.output;
    // Without the package the script prints skip and exits with status 0, so the test is reported
    // as skipped, not as failed or passed.
    if (run.output == "skip\n")
        GTEST_SKIP() << "python-docx is not installed";
    // The paragraphs are joined with a bar, which does not occur in the text, so a lost or added
    // paragraph would show.
    EXPECT_EQ(run.output, "བཀྲ་ཤིས་བདེ་ལེགས། ISBN 978-7-105-12345-6|prajñāpāramitā śūnyatā ß 藏文 ༢༠༢༤ 2024|ཀཁ\n");
}
