// A whole book of two finished jobs exported through the project's real engine,
// with page images drawn from real Tibetan text; the files are read back with
// Python's zipfile and XML parser, PyMuPDF and pdftotext.

#include "book_fixture.h"
#include "support/tool_run.h"

#include "export/export.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace kelpa::testing {
namespace {

// SetUp decides which line is the heading by comparing with this text, so it must differ from the
// other two. The same strings are drawn into the images and searched for in the exported files.
const std::string heading_text = "ལོ་ཟླ་བཞིའི་གནས་ཚུལ།";
const std::string first_line = "ང་ཚོས་དཔེ་ཆ་འདི་ཀློག་པའི་སྐབས་སུ་ཡི་གེ་ཚང་མ་གསལ་པོར་མཐོང་ཐུབ་པ་བྱེད་དགོས།";
const std::string second_line = "རི་བོའི་སྟེང་དུ་ཁ་བ་བབས་པས་ས་ཆ་ཡོངས་དཀར་པོར་གྱུར།";

// Makes a recognised line in the shape stored on a page. The box has a fixed left edge and size
// and only y varies; the level is set for headings alone.
Json line(std::string_view id, const std::string& text, int y, std::string_view kind)
{
    Json l = { { "id", id }, { "text", text }, { "bbox", { { "x", 100 }, { "y", y }, { "w", 2000 }, { "h", 120 } } },
        { "kind", kind }, { "tag", kind } };
    if (kind == "heading")
        l["level"] = 1;
    return l;
}

// Each test gets a fresh book of two one-page jobs and its own engine process handle. The layout
// of the text boxes and the drawing script depend on each other and have to be changed together.
class RealEngineBookExport : public BookLibraryTest {
protected:
    void SetUp() override
    {
        // The engine is set before anything that can fail. GoogleTest runs TearDown even after a
        // fatal failure in SetUp, and TearDown dereferences this pointer.
        engine = new_sidecar(KELPA_ENGINE_DIR, "/usr/bin/python3");
        struct Member {
            std::string id;
            std::string name;
            std::vector<std::string> texts;
        };
        // The heading and the first line share the page of job_one, and the second line is alone
        // in job_two. The tests rely on this for the count of two pages and for the heading being
        // on page 1.
        std::vector<Member> members = { { "job_one", "དང་པོ.pdf", { heading_text, first_line } },
            { "job_two", "གཉིས་པ.pdf", { second_line } } };
        auto book_record = make_book(book_id('a'), "དཔེ་དེབ།", OcrMode::Books);
        for (auto const& m : members) {
            auto job = make_job(m.id, OcrMode::Books, JobState::Done, 1, 1);
            job.name = m.name;
            PageResult page;
            page.index = 1;
            page.state = JobState::Done;
            page.lines = Json::array();
            for (size_t i = 0; i < m.texts.size(); ++i) {
                bool is_heading = m.texts[i] == heading_text;
                // Line i is placed at y = 200 + 300 * i, so at 200 and 500. The script below draws
                // at the same positions and at the same x of 100, which keeps the text boxes over
                // the drawn letters.
                page.lines.push_back(line(fmt::format("l{}", i + 1), m.texts[i], 200 + 300 * static_cast<int>(i),
                    is_heading ? "heading" : "text"));
                page.text += (i ? "\n\n" : "") + m.texts[i];
            }
            job.text = page.text;
            job.pages = { page };
            auto pages = jobs->root() / m.id / "pages";
            // The folder must exist before the script runs, because saving the image does not
            // create it.
            fs::create_directories(pages);
            // The script takes the output path as its first argument and treats the rest as lines
            // to draw, so the path has to come first.
            std::vector<std::string> args = { (pages / "page-001.jpg").native() };
            args.insert(args.end(), m.texts.begin(), m.texts.end());
            auto drawn = run_python(dir.path(), R"(
import sys
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype("/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf", 80)
image = Image.new("RGB", (2480, 1200), "white")
for number, text in enumerate(sys.argv[2:]):
    ImageDraw.Draw(image).text((100, 200 + 300 * number), text, font=font, fill="black")
image.save(sys.argv[1], "JPEG", dpi=(300, 300))
)", args);
            // On failure this leaves SetUp before the book is added, and GoogleTest then skips the
            // test body. The script's output says why, for example when the font is not installed.
            ASSERT_EQ(drawn.status, 0) << drawn.output;
            add_job(std::move(job));
            // Uses the id from m, as the job has just been moved away.
            book_record.job_ids.push_back(m.id);
        }
        book_record.author = "ཚེ་རིང་";
        book_record.language = "bo";
        add_book(book_record);
        book = book_record.id;
    }
    void TearDown() override { stop_engine(*engine); }

    // Exports the book to a file in the test folder and returns its description. A failure is
    // recorded without ending the test, because ASSERT macros cannot be used in a function that
    // returns a value; the caller then gets an empty ExportFile.
    ExportFile exported(std::string format, std::string name)
    {
        auto path = (dir.path() / "out" / name).native();
        auto file = export_book_files(*books, *jobs, engine.get(), profile, { book, std::move(format), path, false });
        EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().text());
        if (!file.ok())
            return {};
        // The size reported must be that of the file on disk, which would not hold if it were
        // measured before the last write.
        EXPECT_EQ(file->bytes, fs::file_size(path));
        return file.value();
    }

    std::string book;
    std::shared_ptr<Sidecar> engine;
};

TEST_F(RealEngineBookExport, EpubCarriesCatalogueTextAndEditedContents)
{
    // Sets an edited table whose title occurs in none of the pages, so finding it in the
    // navigation proves that it came from the record.
    books->with_records([&](BookMap& map) { map[book].toc = std::vector<TocNode> { { "ལེའུ་གཉིས་པ།", 1, 2 } }; });
    auto epub = exported("epub", "book.epub");
    // The script checks that the archive is intact, that mimetype is its first entry as the EPUB
    // container format demands, and that the XML parses. The heading must appear in a chapter but
    // not in the navigation, because the edited table replaces the one made from headings.
    auto check = run_python(dir.path(), R"(
import sys, zipfile
import xml.etree.ElementTree as ET
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    assert z.namelist()[0] == "mimetype" and z.read("mimetype") == b"application/epub+zip"
    names = z.namelist()
    for name in names:
        if name.endswith((".xhtml", ".opf", ".ncx")):
            ET.fromstring(z.read(name))
    opf = z.read("OEBPS/content.opf").decode("utf-8")
    assert "<dc:title>དཔེ་དེབ།</dc:title>" in opf and "<dc:creator>ཚེ་རིང་</dc:creator>" in opf, opf
    body = "".join(z.read(n).decode("utf-8") for n in names if n.startswith("OEBPS/chapter"))
    for text in sys.argv[2:5]:
        assert text in body, text
    nav = z.read("OEBPS/nav.xhtml").decode("utf-8")
    assert "ལེའུ་གཉིས་པ།" in nav and sys.argv[2] not in nav, nav
print("ok")
)", { epub.path, heading_text, first_line, second_line });
    // The word is printed after the last assertion, so a failed one cannot give this output.
    EXPECT_EQ(check.output, "ok\n");
}

// The book has no edited table here, so the outline has to come from the heading block.
TEST_F(RealEngineBookExport, LayeredPdfHoldsEveryPageAndTheHeadings)
{
    auto pdf = exported("pdf-layered", "book.pdf");
    EXPECT_EQ(pdf.filename, "book.pdf");
    // Each line is searched for as one whole string, so the text layer must keep its letters
    // together and in order. PyMuPDF gives outline entries as level, title and page counted from
    // 1; the script drops the level and looks only at entries with the heading's title, so others
    // may exist beside it.
    auto check = run_python(dir.path(), R"(
import subprocess, sys
import fitz
text = subprocess.run(["pdftotext", "-enc", "UTF-8", sys.argv[1], "-"], capture_output=True, check=True).stdout.decode()
for expected in sys.argv[2:5]:
    assert expected in text, (expected, text)
document = fitz.open(sys.argv[1])
assert document.page_count == 2, document.page_count
assert document.metadata["title"] == "དཔེ་དེབ།", document.metadata
# The heading block of the first page reaches the engine's outline, pointing at page 1.
assert [entry[1:] for entry in document.get_toc() if entry[1] == sys.argv[2]] == [[sys.argv[2], 1]], document.get_toc()
print("ok")
)", { pdf.path, heading_text, first_line, second_line });
    EXPECT_EQ(check.output, "ok\n");
}

} // namespace
} // namespace kelpa::testing
