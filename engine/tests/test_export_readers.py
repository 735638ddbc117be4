"""Exports of text that mixes Tibetan with Latin, transliterated Sanskrit, Chinese and digits, read
back with the readers users' software is built on: pdftotext and pdffonts (Poppler, here without
its language pack poppler-data), PyMuPDF, qpdf and epubcheck. A check that needs a tool is skipped
only when the tool is missing."""

import concurrent.futures
import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile

import fitz
import pytest
from PIL import Image

import tibetan_pages
from conftest import ENGINE_DIR, engine_environment

# A Tibetan book's page beside its Tibetan: an ISBN, Sanskrit in transliteration, Chinese, Tibetan
# and Arabic digits, a German letter.
MIXED = ["བཀྲ་ཤིས་བདེ་ལེགས། ISBN 978-7-105-12345-6",
         "prajñāpāramitā śūnyatā ß 藏文 ༢༠༢༤ 2024"]
WORDS = [line.split() for line in MIXED]
# The recognised boxes of the two lines, in page image pixels (300 dpi: one pixel is 0.24 points).
BOXES = [{"x": 300.0, "y": 150.0, "w": 2400.0, "h": 120.0},
         {"x": 300.0, "y": 450.0, "w": 3600.0, "h": 120.0}]
POINT = 0.24


def tool(name):
    if shutil.which(name) is None:
        pytest.skip("{} is not installed".format(name))


def squash(text):
    return re.sub(r"\s+", "", text)


def pdf_text(path):
    tool("pdftotext")
    run = subprocess.run(["pdftotext", "-enc", "UTF-8", str(path), "-"], capture_output=True, check=True)
    return run.stdout.decode("utf-8")


def poppler_words(path, page):
    """[(text, (x0, y0, x1, y1))] of every word pdftotext finds on a page (from 1), in points."""
    tool("pdftotext")
    run = subprocess.run(["pdftotext", "-bbox", "-f", str(page), "-l", str(page), "-enc", "UTF-8", str(path), "-"],
                         capture_output=True, check=True)
    words = []
    for match in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>',
                             run.stdout.decode("utf-8")):
        words.append((match.group(5).replace("&amp;", "&"), tuple(float(match.group(n)) for n in range(1, 5))))
    return words


def pdf_fonts(path):
    """[(name, embedded, subset, unicode map)] of every font pdffonts lists."""
    tool("pdffonts")
    run = subprocess.run(["pdffonts", str(path)], capture_output=True, check=True, text=True)
    fonts = []
    for line in run.stdout.splitlines()[2:]:
        parts = line.split()
        fonts.append((line[:36].strip(), parts[-5] == "yes", parts[-4] == "yes", parts[-3] == "yes"))
    return fonts


def qpdf_check(path):
    tool("qpdf")
    run = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "No syntax or stream encoding errors found" in run.stdout


def epubcheck_command():
    found = shutil.which("epubcheck")
    if found is None:
        pytest.skip("epubcheck is not installed")
    target = os.path.realpath(found)
    if target.endswith(".jar"):  # Debian's command is the jar itself, run through binfmt or java
        if shutil.which("java") is None:
            pytest.skip("java is not installed")
        return ["java", "-jar", target]
    return [found]


def epubcheck(path):
    """Every message epubcheck gives for the file (errors, warnings and notes alike)."""
    run = subprocess.run(epubcheck_command() + ["-q", str(path)], capture_output=True, text=True)
    messages = [line for line in (run.stdout + run.stderr).splitlines()
                if re.match(r"^(FATAL|ERROR|WARNING|INFO|USAGE|HINT)", line.strip())]
    return run.returncode, messages


def inside(rect, box, slack=1.0):
    x0, y0, x1, y1 = rect
    return (box["x"] - slack <= x0 and x1 <= box["x"] + box["w"] + slack
            and box["y"] - slack <= y0 and y1 <= box["y"] + box["h"] + slack)


def points(box):
    return {key: value * POINT for key, value in box.items() if key in ("x", "y", "w", "h")}


@pytest.fixture(scope="module")
def page_image(tmp_path_factory):
    """A generated woodblock page saved as the renderer saves pages: JPEG at 300 dpi."""
    image, _ = tibetan_pages.pecha_page(7, folio=7)
    path = tmp_path_factory.mktemp("pages") / "page-001.jpg"
    image.save(path, "JPEG", quality=90, dpi=(300, 300))
    return str(path)


def book_params(image, output, word, **changes):
    lines = [dict(id="l{}".format(n), text=text, kind="text", bbox={k: box[k] for k in ("x", "y", "w", "h")})
             for n, (text, box) in enumerate(zip(MIXED, BOXES), 1)]
    text = "\n".join(MIXED)
    files = [{"id": "job_a", "name": "ཀ.pdf", "mode": "books", "text": text, "pages": [
        {"index": 1, "text": text, "lines": lines, "blocks": lines, "image": image},
        {"index": 2, "text": "\n\n".join(MIXED), "lines": None, "blocks": None, "image": ""}]}]
    params = {"format": word, "title": "དཔེ་དེབ། ISBN 978-7-105-12345-6 藏文", "author": "prajñā", "publisher": None,
              "publishedAt": None, "language": "bo", "toc": None, "cover": None, "files": files, "output": str(output)}
    params.update(changes)
    return params


# ---- Every format ------------------------------------------------------------

TEXT_READERS = {
    "txt": lambda content: content,
    "txtPlain": lambda content: content,
    "md": lambda content: content,
    "jsonl": lambda content: json.loads(content.splitlines()[0])["text"],
    "csv": lambda content: list(csv.reader(io.StringIO(content[1:], newline="")))[1][3],
}


@pytest.mark.parametrize("word", sorted(TEXT_READERS))
def test_text_formats_keep_mixed_text(engine, word):
    content = engine.result("export.text", {"format": word, "name": "ཀ.pdf", "pages": [
        {"index": 1, "text": "\n".join(MIXED), "lines": []}]})["content"]
    assert "\n".join(MIXED) in TEXT_READERS[word](content)


def layered_job(engine, page_image, output):
    boxes = [dict(box, text=text) for box, text in zip(BOXES, MIXED)]
    engine.result("export.pdf", {"images": [page_image], "texts": ["\n".join(MIXED)], "boxes": [boxes],
                                 "output": str(output)})


PDF_CASES = {
    "job-layered": lambda engine, image, output: layered_job(engine, image, output),
    "book-layered": lambda engine, image, output: engine.result("export.book", book_params(image, output, "pdf-layered")),
    "book-reflowed": lambda engine, image, output: engine.result("export.book", book_params(image, output, "pdfReflow")),
}


@pytest.mark.parametrize("case", sorted(PDF_CASES))
def test_pdfs_read_back_mixed_text(engine, page_image, tmp_path, case):
    output = tmp_path / "{}.pdf".format(case)
    PDF_CASES[case](engine, page_image, output)

    # Poppler without its language pack reads every line, and every font is embedded with a
    # Unicode map, as a subset.
    text = squash(pdf_text(output))
    for line in MIXED:
        assert squash(line) in text, (line, text)
    fonts = pdf_fonts(output)
    assert fonts and all(embedded and subset and mapped for _, embedded, subset, mapped in fonts), fonts
    qpdf_check(output)

    # MuPDF reads the same text, and a search finds every word.
    document = fitz.open(str(output))
    mupdf = squash("".join(page.get_text() for page in document))
    for line in MIXED:
        assert squash(line) in mupdf, (line, mupdf)
    for word in sum(WORDS, []):
        assert any(page.search_for(word) for page in document), word
    document.close()


@pytest.mark.parametrize("case", ["job-layered", "book-layered"])
def test_every_word_of_the_hidden_layer_lies_in_its_line_box(engine, page_image, tmp_path, case):
    output = tmp_path / "{}.pdf".format(case)
    PDF_CASES[case](engine, page_image, output)
    document = fitz.open(str(output))
    page = document[0]
    mupdf_words = [(word[4], word[:4]) for word in page.get_text("words")]
    for words, box in zip(WORDS, BOXES):
        box = points(box)
        for word in words:
            found = [rect for text, rect in mupdf_words if text == word]
            assert found and all(inside(rect, box) for rect in found), (word, found, box)
            hits = page.search_for(word)
            assert hits and all(inside(tuple(hit), box) for hit in hits), (word, hits, box)
            found = [rect for text, rect in poppler_words(output, 1) if text == word]
            assert found and all(inside(rect, box) for rect in found), (word, found, box)
        # The line fills its box from edge to edge.
        line = [rect for text, rect in mupdf_words if text in words]
        assert min(r[0] for r in line) == pytest.approx(box["x"], abs=1)
        assert max(r[2] for r in line) == pytest.approx(box["x"] + box["w"], abs=1)
    document.close()


def test_epub_of_mixed_text_passes_epubcheck(engine, page_image, tmp_path):
    output = tmp_path / "mixed.epub"
    engine.result("export.book", book_params(page_image, output, "epub"))
    code, messages = epubcheck(output)
    assert code == 0 and messages == [], messages
    with zipfile.ZipFile(output) as archive:
        chapter = ET.fromstring(archive.read("OEBPS/chapter-001.xhtml"))
    body = "".join(chapter.find("{http://www.w3.org/1999/xhtml}body").itertext())
    for line in MIXED:
        assert line in body


# ---- Where the hidden text goes --------------------------------------------

def layer_words(path, page=0):
    """[(text, (x0, y0, x1, y1))] of the words MuPDF finds on a page of the PDF, in reading order."""
    document = fitz.open(str(path))
    words = [(word[4], tuple(word[:4])) for word in document[page].get_text("words", sort=False)]
    document.close()
    return words


def in_reading_order(rects, boxes):
    """The index of the box each rect lies in, for every rect (None for one in no box)."""
    found = []
    for rect in rects:
        found.append(next((number for number, box in enumerate(boxes) if inside(rect, box)), None))
    return found


@pytest.mark.parametrize("texts, first_box", [
    # The proofreader split the second line: three lines over two boxes.
    (["བཀྲ་ཤིས་བདེ་ལེགས། ISBN 978-7-105-12345-6", "prajñāpāramitā śūnyatā", "ß 藏文 ༢༠༢༤ 2024"], 3),
    # ... or joined both lines into one.
    (["བཀྲ་ཤིས་བདེ་ལེགས། ISBN 978-7-105-12345-6 prajñāpāramitā śūnyatā ß 藏文 ༢༠༢༤ 2024"], 3),
    # A long word over the boxes' border (at 40 % of the text) whose middle lies before it, in
    # the first box: the box that holds its end is the second.
    (["ab prajñāpāramitāhṛdayasūtrabhagavatī cdef ghij klmn opqr stuv wxyz abcd efgh"], 2),
])
def test_lines_that_do_not_pair_up_with_the_boxes_are_spread_over_them_in_order(engine, page_image, tmp_path, texts,
                                                                                  first_box):
    """Each piece of text goes to the box that holds its middle when the text is laid end to end
    over the boxes laid end to end; first_box: how many words the first box gets."""
    output = tmp_path / "spread.pdf"
    boxes = [dict(box, text=text) for box, text in zip(BOXES, MIXED)]
    engine.result("export.pdf", {"images": [page_image], "texts": ["\n".join(texts)], "boxes": [boxes],
                                 "output": str(output)})
    words = layer_words(output)
    expected = " ".join(texts).split()
    assert [text for text, _ in words] == expected
    places = in_reading_order([rect for _, rect in words], [points(box) for box in BOXES])
    found = [[text for (text, _), place in zip(words, places) if place == number] for number in (0, 1, None)]
    assert found == [expected[:first_box], expected[first_box:], []]


def test_a_page_without_boxes_spreads_its_lines_over_the_inked_area(engine, page_image, tmp_path):
    lines = ["{} {}".format(tibetan_pages.SENTENCES[n], n) for n in range(6)]
    output = tmp_path / "unboxed.pdf"
    engine.result("export.pdf", {"images": [page_image], "texts": ["\n".join(lines)], "boxes": [[]],
                                 "output": str(output)})
    with Image.open(page_image) as image:
        left, top, right, bottom = image.convert("L").point(lambda v: 255 if v < 128 else 0).getbbox()
    ink = {"x": left * POINT, "y": top * POINT, "w": (right - left) * POINT, "h": (bottom - top) * POINT}
    words = layer_words(output)
    assert [text for text, _ in words] == " ".join(lines).split()
    assert all(inside(rect, ink, slack=2) for _, rect in words), (words, ink)
    tops = [rect[1] for text, rect in words if text.isdigit()]
    assert tops == sorted(tops)
    # From the top of the inked area to its lower part, not stacked at the top of the page.
    assert tops[0] < ink["y"] + ink["h"] * 0.2 and tops[-1] > ink["y"] + ink["h"] * 0.6


def test_a_book_page_without_an_image_carries_its_text_over_its_lines(engine, page_image, tmp_path):
    lines = [tibetan_pages.SENTENCES[n] * 3 for n in range(4)] + ["ISBN 978-7-105-12345-6 藏文"]
    output = tmp_path / "book.pdf"
    params = book_params(page_image, output, "pdf-layered")
    params["files"][0]["pages"] = [{"index": 1, "text": "\n".join(lines), "lines": None, "blocks": None, "image": ""}]
    engine.result("export.book", params)
    assert squash("".join(lines)) in squash(pdf_text(output))
    words = layer_words(output)
    tops = [rect[1] for _, rect in words]
    # The long lines wrap: the text goes down the page as the picture's lines do.
    assert max(tops) - min(tops) > 100 and tops == sorted(tops)


# ---- Files written by the engine ---------------------------------------------

ENGINE_WRITTEN = {
    "pdf": lambda image, output: ("export.pdf", {"images": [image], "texts": [MIXED[0]], "boxes": [[]],
                                                 "output": str(output)}),
    "epub": lambda image, output: ("export.book", book_params(image, output, "epub")),
    "pdf-layered": lambda image, output: ("export.book", book_params(image, output, "pdf-layered")),
    "pdf-reflow": lambda image, output: ("export.book", book_params(image, output, "pdf-reflow")),
}


@pytest.mark.parametrize("kind", sorted(ENGINE_WRITTEN))
def test_output_names_up_to_the_file_name_limit(engine, page_image, tmp_path, kind):
    # 85 Tibetan letters of three bytes each: a 255-byte name, the longest a file system allows.
    folder = tmp_path / "out"
    output = folder / ("ཀ" * 84 + ".pd")
    assert len(output.name.encode("utf-8")) == 255
    method, params = ENGINE_WRITTEN[kind](page_image, output)
    result = engine.result(method, params)
    assert result["bytes"] == os.path.getsize(output) > 0
    assert os.listdir(folder) == [output.name]

    longer = folder / ("ཀ" * 85 + ".pd")
    method, params = ENGINE_WRITTEN[kind](page_image, longer)
    error = engine.error(method, params)
    assert error["code"] == "WRITE_FAILED"
    assert error["message"] == "无法写入导出文件：File name too long"
    assert os.listdir(folder) == [output.name]


def limited_worker(start_engine, limit):
    """The worker with files limited to `limit` bytes: a write past it fails with EFBIG, as on a
    full disk, instead of ending the process."""
    code = ("import resource, signal, sys; sys.path.insert(0, {!r}); signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
            "resource.setrlimit(resource.RLIMIT_FSIZE, ({}, {})); import worker; sys.exit(worker.main())").format(
                ENGINE_DIR, limit, limit)
    return start_engine([sys.executable, "-c", code], engine_environment())


@pytest.mark.parametrize("kind", sorted(ENGINE_WRITTEN))
def test_a_failed_write_keeps_the_earlier_file(start_engine, page_image, tmp_path, kind):
    worker = limited_worker(start_engine, 4096)
    output = tmp_path / "book"
    output.write_bytes(b"the earlier export")
    method, params = ENGINE_WRITTEN[kind](page_image, output)
    error = worker.error(method, params)
    assert error == {"code": "WRITE_FAILED", "message": "无法写入导出文件：File too large"}
    assert output.read_bytes() == b"the earlier export"
    assert os.listdir(tmp_path) == ["book"]


# ---- EPUB ------------------------------------------------------------------

def epub_cases(image, folder):
    """{case: export.book parameters} of books an EPUB must come out valid for."""
    heading = tibetan_pages.TITLES[0][0]
    lines = [{"id": "h", "text": heading, "kind": "heading", "level": 1, "bbox": {"x": 1, "y": 1, "w": 9, "h": 9}}]

    def page(index, text=heading + "\n\n" + "\n".join(MIXED), image_path=""):
        return {"index": index, "text": text, "lines": lines, "blocks": lines, "image": image_path}

    def member(name, pages):
        return {"id": "job_" + name, "name": name, "mode": "books", "text": "", "pages": pages}

    def book(name, **changes):
        params = book_params(image, folder / (name + ".epub"), "epub")
        params["files"] = [member("ཀ.pdf", [page(1, image_path=image), page(2)])]
        params.update(changes)
        return params

    Image.new("RGB", (300, 400), "navy").save(folder / "cover.png")
    Image.new("RGB", (300, 400), "teal").save(folder / "cover.jpg")
    return {
        # Each file opens with a heading: the file's name and the heading share a page.
        "files-open-with-headings": book("files", files=[member("ཀ.pdf", [page(1)]), member("ཁ.pdf", [page(1)]),
                                                         member("ག.pdf", [])]),
        "edited-toc": book("toc", toc=[{"title": "ཁ", "level": 3, "pageNumber": 2},
                                       {"title": "ཀ", "level": 1, "pageNumber": 1},
                                       {"title": "ཀ་ཀ", "level": 2, "pageNumber": 1},
                                       {"title": "past the end", "level": 1, "pageNumber": 40},
                                       {"title": "  ", "level": 1, "pageNumber": 1}]),
        "empty-toc": book("empty-toc", toc=[]),
        "png-cover": book("png", cover=str(folder / "cover.png")),
        "jpeg-cover": book("jpeg", cover=str(folder / "cover.jpg"), language="zh-Hans"),
        "controls": book("controls", title="ཀ\x01\ufffe", author="A\x0bB", publisher="\uffff",
                         toc=[{"title": "ག\x0cང", "level": 1, "pageNumber": 1}],
                         files=[member("ཀ\x1f<&>\".pdf", [page(1, "བོད\x0cཡིག\x00\ufffe\n" + MIXED[1])])]),
        "many-pages": book("many", files=[member("ཀ.pdf", [page(n) for n in range(1, 46)])]),
        "untitled": book("untitled", title=" ", author=None, language="not a tag",
                         files=[member(" ", [page(1, "")]), member("", [])]),
    }


def test_epubs_pass_epubcheck(engine, page_image, tmp_path):
    cases = epub_cases(page_image, tmp_path)
    for params in cases.values():
        engine.result("export.book", params)
    command = epubcheck_command()

    def check(case):
        run = subprocess.run(command + ["-q", cases[case]["output"]], capture_output=True, text=True)
        return case, run.returncode, (run.stdout + run.stderr).strip()

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(check, sorted(cases)))
    # The one warning allowed: a table of contents that the user put out of page order keeps
    # their order, which epubcheck 4 warns about (NAV-011, a rule its makers are reconsidering).
    reordered = [result for result in results if result[0] == "edited-toc"]
    assert reordered and reordered[0][1] == 0
    warnings = [line for line in reordered[0][2].splitlines() if line.startswith("WARNING")]
    assert warnings and all(line.startswith("WARNING(NAV-011)") for line in warnings), reordered
    assert [result for result in results if result[0] != "edited-toc" and (result[1] != 0 or result[2])] == []


def test_without_fonttools_the_file_exports_name_the_missing_package(start_engine, page_image, tmp_path):
    code = ("import sys; sys.path.insert(0, {!r}); sys.modules['fontTools'] = None; import worker; "
            "sys.exit(worker.main())").format(ENGINE_DIR)
    worker = start_engine([sys.executable, "-c", code], engine_environment())
    for kind in sorted(ENGINE_WRITTEN):
        method, params = ENGINE_WRITTEN[kind](page_image, tmp_path / "out")
        error = worker.error(method, params)
        assert error == {"code": "DEPENDENCY_MISSING",
                         "message": "缺少 Python 组件 fontTools（python3-fonttools），无法写入导出文件"}, kind
    assert os.listdir(tmp_path) == []
    # The text formats need no font.
    worker.result("export.text", {"format": "md", "name": "x", "pages": [{"index": 1, "text": MIXED[0]}]})


# ---- The reflowed edition ----------------------------------------------------

STACKS = "སྤྱན་རས་གཟིགས། ཛྙཱ་ན། ཀྵ་ཏྲ། ནྟྲ་ཨཱཿཧཱུཾ། བསྒྲུབས་པ། གྲྭ་པ། རྩྭ། ཕྱྭ། ཨོཾ་མ་ཎི་པདྨེ་ཧཱུྃ། ཀྱཻ་རྡོ་རྗེ།"


def test_the_reflowed_edition_reads_back_letter_for_letter(engine, page_image, tmp_path):
    paragraphs = tibetan_pages.SENTENCES + [title for pair in tibetan_pages.TITLES for title in pair] + [STACKS]
    output = tmp_path / "reflow.pdf"
    params = book_params(page_image, output, "pdfReflow")
    params["files"][0]["pages"] = [{"index": number, "text": text, "lines": None, "blocks": None, "image": ""}
                                   for number, text in enumerate(paragraphs, 1)]
    engine.result("export.book", params)
    poppler = squash(pdf_text(output))
    document = fitz.open(str(output))
    mupdf = squash("".join(page.get_text() for page in document))
    document.close()
    for text in paragraphs:
        assert squash(text) in poppler, text
        assert squash(text) in mupdf, text


def test_mending_the_reflowed_text_changes_nothing_on_the_page(tmp_path):
    # In process: the layout before and after the mending is drawn the same.
    sys.path.insert(0, ENGINE_DIR)
    import fonts
    import pdf_exports
    import shaped_text

    faces = fonts.Faces()
    body = "<p>{}</p><p>{}</p>".format(shaped_text.markup(faces)(STACKS), shaped_text.markup(faces)(MIXED[1]))
    document, _, subsets = pdf_exports.story_pdf([body], faces)

    def glyphs(document):
        tibetan = next(xref for xref, _, _, name, *_ in document.get_page_fonts(0) if "Tibetan" in name)
        return len(shaped_text.FontRepair(document, tibetan).order)

    before, count = document[0].get_pixmap(dpi=150, alpha=False), glyphs(document)
    shaped_text.repair(document, subsets)
    mended = fitz.open("pdf", document.tobytes())
    assert glyphs(mended) > count  # vowel signs drawn through copies of their glyphs
    after = mended[0].get_pixmap(dpi=150, alpha=False)
    differing = sum(1 for a, b in zip(before.samples, after.samples) if abs(a - b) > 64)
    assert differing < len(before.samples) / 10000, differing
