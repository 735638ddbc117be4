// Exports of a finished job through the project's real engine, with page images
// drawn from real Tibetan text; the files are read back with pdftotext and Python.

#include "export/export.h"
#include "export_test_support.h"

#include <gtest/gtest.h>

using namespace kelpa;
using kelpa::testing::ExportFixture;
using kelpa::testing::owner;
using kelpa::testing::run_python;
using kelpa::testing::run_tool;
using kelpa::testing::shell_quote;

namespace {

// Two sentences of the engine tests' corpus, one per page.
const std::string first_line = "ང་ཚོས་དཔེ་ཆ་འདི་ཀློག་པའི་སྐབས་སུ་ཡི་གེ་ཚང་མ་གསལ་པོར་མཐོང་ཐུབ་པ་བྱེད་དགོས།";
// Neither sentence contains a space, so the PDF tests can search for each as one unbroken run of
// bytes; a space or line break put inside it by the text layer makes the search fail.
const std::string second_line = "རི་བོའི་སྟེང་དུ་ཁ་བ་བབས་པས་ས་ཆ་ཡོངས་དཀར་པོར་གྱུར།";

// Googletest builds a new fixture object for each test, so every test here starts from its own
// two-page finished job and its own drawn images. The job store, the engine, the temporary folder
// and the jobs folder come from ExportFixture.
class RealEngineExport : public ::testing::Test, public ExportFixture {
protected:
    // Stores the job record first, then draws one image per page into the job's own pages folder,
    // where the last test also picks one up to copy.
    void SetUp() override
    {
        auto job = make_job("job_real", JobState::Done, 2);
        std::string texts[] = { first_line, second_line };
        for (size_t k = 0; k < 2; ++k) {
            job.pages[k].text = texts[k];
            // The box starts at x 100, y 200, the very point where the script below draws the
            // text, and ends at x 2100, y 320, inside the 2480 by 1000 image.
            job.pages[k].lines = Json::array({ Json { { "id", "l1" }, { "text", texts[k] },
                { "bbox", Json { { "x", 100 }, { "y", 200 }, { "w", 2000 }, { "h", 120 } } }, { "kind", "text" } } });
        }
        // One empty line parts the pages. The Word test expects the same shape: three paragraphs,
        // the middle one empty.
        job.text = first_line + "\n\n" + second_line;
        add(job);
        // Page images drawn by Pillow in the Tibetan font, as JPEGs at 300 dpi like rendered pages.
        auto pages = jobs_root / "job_real" / "pages";
        // Pillow's save does not create folders, so the pages folder has to exist before the
        // script runs.
        fs::create_directories(pages);
        // The script gets the folder as its first argument and the sentences after it. Counting
        // starts at 1 and is padded to three digits, which gives page-001.jpg and page-002.jpg.
        auto drawn = run_python(temp.path(), R"(
import sys
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype("/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf", 80)
for number, text in enumerate(sys.argv[2:], 1):
    image = Image.new("RGB", (2480, 1000), "white")
    ImageDraw.Draw(image).text((100, 200), text, font=font, fill="black")
    image.save("{}/page-{:03}.jpg".format(sys.argv[1], number), "JPEG", dpi=(300, 300))
)", { pages.native(), first_line, second_line });
        // A fatal failure in SetUp makes googletest skip the test body, so a missing font or
        // Pillow shows up here with the script's output and not later as a puzzling export error.
        ASSERT_EQ(drawn.status, 0) << drawn.output;
    }

    // An ASSERT cannot be used in a function that returns a value, so a failed export is recorded
    // with EXPECT and an empty ExportFile is returned; the calling test then runs on with that.
    ExportFile exported(std::string format, std::string name)
    {
        // The variable has to be a copy: native() returns a reference into the temporary path,
        // which is gone at the end of this statement.
        auto path = (temp.path() / "out" / name).native();
        auto file = export_job_file(*jobs, *real, owner, ExportArgs { "job_real", std::move(format), path });
        EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
        return file.ok() ? file.value() : ExportFile {};
    }
};

} // namespace

TEST_F(RealEngineExport, LayeredPdfCarriesTheTextOfEveryPage)
{
    auto file = exported("pdfLayered", "job.pdf");
    EXPECT_GT(file.bytes, 1000u);
    // The size the export reports must be the size on disk, so a count taken before everything is
    // written out would fail here.
    EXPECT_EQ(file.bytes, fs::file_size(file.path));
    // The final dash sends the extracted text to standard output, where run_tool collects it.
    auto text = run_tool("pdftotext -enc UTF-8 " + shell_quote(file.path) + " -");
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find(first_line), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(second_line), std::string::npos) << text.output;
    auto info = run_tool("pdfinfo " + shell_quote(file.path));
    // pdfinfo pads its labels to a fixed column, so the run of spaces is part of what is matched.
    EXPECT_NE(info.output.find("Pages:           2"), std::string::npos) << info.output;
}

TEST_F(RealEngineExport, TextFormatsAndTheWordDocument)
{
    auto markdown = exported("md", "job.md");
    auto written = read_file(markdown.path);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(markdown.bytes, written->size());
    EXPECT_TRUE(written->starts_with("# ཤེས་རབ.pdf\n")) << *written;
    // The page heading is Chinese for "page 2". The search ties the second sentence to its own
    // heading, with exactly one empty line between them.
    EXPECT_NE(written->find("## 第 2 页\n\n" + second_line), std::string::npos) << *written;

    auto lines = exported("jsonl", "job.jsonl");
    auto table = exported("csv", "job.csv");
    auto document = exported("docx", "job.docx");
    // One script checks all three files: arguments 1 to 3 are the paths, 4 and 5 the sentences. In
    // the CSV, row 0 is skipped as the header and the text is the fourth column; the utf-8-sig
    // encoding drops a byte-order mark if there is one. For the Word file, testzip returns None
    // only when every entry's checksum matches.
    auto check = run_python(temp.path(), R"(
import csv, json, sys, zipfile
import xml.etree.ElementTree as ET
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [r["page"] for r in records] == [1, 2], records
assert records[1]["text"] == sys.argv[5] and records[1]["lines"][0]["bbox"] == {"x": 100, "y": 200, "w": 2000, "h": 120}
rows = list(csv.reader(open(sys.argv[2], encoding="utf-8-sig", newline="")))
assert rows[1][1:] == ["1", "1", sys.argv[4]] and rows[2][3] == sys.argv[5], rows
with zipfile.ZipFile(sys.argv[3]) as z:
    assert z.testzip() is None
    W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
    body = ET.fromstring(z.read("word/document.xml")).find(W + "body")
    texts = ["".join(t.text or "" for t in p.iter(W + "t")) for p in body.findall(W + "p")]
    assert texts == [sys.argv[4], "", sys.argv[5]], texts
print("ok")
)", { lines.path, table.path, document.path, first_line, second_line });
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "ok\n");
}

TEST_F(RealEngineExport, EbooksOfTheJob)
{
    auto epub_path = (temp.path() / "out" / "book.epub").native();
    // The title is passed with a space at each end, while the check below wants it in the package
    // file without them, so trimming is tested too.
    auto epub = export_job_ebook_file(*jobs, *real, owner, JobEbookArgs { "job_real", " ཤེས་རབ། ", "epub", epub_path });
    ASSERT_TRUE(epub.ok()) << epub.error();
    EXPECT_EQ(epub->bytes, fs::file_size(epub_path));
    // The EPUB container format requires the mimetype entry to come first, hence the look at
    // position 0 of the name list. Both sentences are sought in chapter-001, so the two pages must
    // share one chapter file.
    auto check = run_python(temp.path(), R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    assert z.namelist()[0] == "mimetype" and z.read("mimetype") == b"application/epub+zip"
    opf = z.read("OEBPS/content.opf").decode("utf-8")
    assert "<dc:title>ཤེས་རབ།</dc:title>" in opf, opf
    chapter = z.read("OEBPS/chapter-001.xhtml").decode("utf-8")
    assert sys.argv[2] in chapter and sys.argv[3] in chapter
print("ok")
)", { epub_path, first_line, second_line });
    EXPECT_EQ(check.output, "ok\n");

    auto pdf_path = (temp.path() / "out" / "book.pdf").native();
    // The ebook export spells this format "pdf-layered", the page export "pdfLayered"; the
    // spellings belong to different functions. No title is given here.
    auto pdf = export_job_ebook_file(*jobs, *real, owner, JobEbookArgs { "job_real", std::nullopt, "pdf-layered", pdf_path });
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    auto text = run_tool("pdftotext -enc UTF-8 " + shell_quote(pdf_path) + " -");
    EXPECT_NE(text.output.find(first_line), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(second_line), std::string::npos) << text.output;

    auto reflow_path = (temp.path() / "out" / "reflow.pdf").native();
    auto reflow = export_job_ebook_file(*jobs, *real, owner, JobEbookArgs { "job_real", std::nullopt, "pdfReflow", reflow_path });
    ASSERT_TRUE(reflow.ok()) << reflow.error();
    auto info = run_tool("pdfinfo " + shell_quote(reflow_path));
    // The drawn images measure 595 by 240 points (2480 by 1000 pixels at 300 dpi), so a height of
    // 842 shows that the reflowed pages do not take their size from them.
    EXPECT_NE(info.output.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info.output;
}

namespace {

// Text that mixes Tibetan with an ISBN, transliterated Sanskrit, Chinese and digits.
const std::vector<std::string> mixed_lines = { "བཀྲ་ཤིས་བདེ་ལེགས། ISBN 978-7-105-12345-6",
    "prajñāpāramitā śūnyatā ß 藏文 ༢༠༢༤ 2024" };

// Reads an exported file back with the readers users' software is built on; a check
// whose tool is missing is named on a "skipped" line instead.
constexpr std::string_view mixed_reader = R"(
import csv, json, os, re, shutil, subprocess, sys, zipfile
import xml.etree.ElementTree as ET
kind, path, lines = sys.argv[1], sys.argv[2], sys.argv[3:]
squash = lambda text: re.sub(r"\s+", "", text)
def have(tool):
    if shutil.which(tool) is None:
        print("skipped", tool)
        return False
    return True
if kind == "text":
    content = open(path, encoding="utf-8").read()
    assert all(line in content for line in lines), content
elif kind == "jsonl":
    assert json.loads(open(path, encoding="utf-8").readline())["text"] == "\n".join(lines)
elif kind == "csv":
    assert list(csv.reader(open(path, encoding="utf-8-sig", newline="")))[1][3] == "\n".join(lines)
elif kind == "docx":
    try:
        import docx
    except ImportError:
        docx = None
        print("skipped python-docx")
    if docx:
        paragraphs = [p.text for p in docx.Document(path).paragraphs]
        assert all(line in paragraphs for line in lines), paragraphs
elif kind == "pdf":
    if have("pdftotext"):
        text = squash(subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True, text=True).stdout)
        assert all(squash(line) in text for line in lines), text
    if have("pdffonts"):
        rows = subprocess.run(["pdffonts", path], capture_output=True, text=True).stdout.splitlines()[2:]
        assert rows and all(row.split()[-5] == "yes" and row.split()[-3] == "yes" for row in rows), rows
    if have("qpdf"):
        assert subprocess.run(["qpdf", "--check", path], capture_output=True).returncode == 0
    import fitz
    document = fitz.open(path)
    for word in " ".join(lines).split():
        assert any(page.search_for(word) for page in document), word
elif kind == "epub":
    with zipfile.ZipFile(path) as z:
        body = "".join(ET.fromstring(z.read("OEBPS/chapter-001.xhtml")).itertext())
    assert all(line in body for line in lines), body
    if have("epubcheck"):
        jar = os.path.realpath(shutil.which("epubcheck"))
        command = ["java", "-jar", jar] if jar.endswith(".jar") else [jar]
        run = subprocess.run(command + ["-q", path], capture_output=True, text=True)
        assert run.returncode == 0 and not (run.stdout + run.stderr).strip(), run.stdout + run.stderr
print("ok")
)";

} // namespace

// Every format of a job whose text mixes scripts, through the real engine.
TEST_F(RealEngineExport, MixedScriptsReadBackInEveryFormat)
{
    auto job = make_job("job_mixed", JobState::Done, 1);
    // The line break stays inside one page's text. The JSONL and CSV readers compare with the
    // lines joined the same way, so the CSV field must be quoted well enough to keep it.
    auto text = mixed_lines[0] + "\n" + mixed_lines[1];
    job.pages[0].text = text;
    job.pages[0].lines = Json::array();
    // The lines get ids l0 and l1 and boxes at y 200 and y 500, each 120 high, so they do not
    // overlap. The cast keeps the sum a signed int.
    for (size_t k = 0; k < mixed_lines.size(); ++k)
        job.pages[0].lines.push_back(Json { { "id", "l" + std::to_string(k) }, { "text", mixed_lines[k] },
            { "bbox", Json { { "x", 100 }, { "y", 200 + 300 * static_cast<int>(k) }, { "w", 2000 }, { "h", 120 } } } });
    job.text = text;
    add(job);
    fs::create_directories(jobs_root / "job_mixed" / "pages");
    // This picture shows first_line and not the mixed text, so whatever the PDF readers find must
    // come from the job record.
    fs::copy_file(jobs_root / "job_real" / "pages" / "page-001.jpg", jobs_root / "job_mixed" / "pages" / "page-001.jpg");

    // The ebook flag picks the export function, and reader becomes the script's first argument,
    // which selects its branch.
    struct Case {
        std::string format;
        bool ebook;
        std::string reader;
    } cases[] = {
        { "txt", false, "text" }, { "txtPlain", false, "text" }, { "md", false, "text" }, { "jsonl", false, "jsonl" },
        { "csv", false, "csv" }, { "docx", false, "docx" }, { "pdfLayered", false, "pdf" }, { "epub", true, "epub" },
        { "pdf-layered", true, "pdf" }, { "pdfReflow", true, "pdf" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.format);
        // The format name serves as the suffix, so no two cases write to the same file.
        auto path = (temp.path() / "mixed" / ("job." + c.format)).native();
        auto file = c.ebook ? export_job_ebook_file(*jobs, *real, owner, JobEbookArgs { "job_mixed", std::nullopt, c.format, path })
                            : export_job_file(*jobs, *real, owner, ExportArgs { "job_mixed", c.format, path });
        // A failed export ends the whole test, leaving later formats untried, while a failed
        // read-back below lets the loop go on.
        ASSERT_TRUE(file.ok()) << file.error();
        std::vector<std::string> args = { c.reader, path };
        args.insert(args.end(), mixed_lines.begin(), mixed_lines.end());
        // For PDFs the script strips all whitespace from both sides before comparing pdftotext's
        // output, since these lines contain spaces; it then searches for each word singly with
        // fitz.
        auto check = run_python(temp.path(), std::string(mixed_reader), args);
        EXPECT_EQ(check.status, 0) << check.output;
        // Only the end is compared, because a missing tool prints a line first: "skipped qpdf"
        // followed by "ok" still passes.
        EXPECT_TRUE(check.output.ends_with("ok\n")) << check.output;
    }
}
