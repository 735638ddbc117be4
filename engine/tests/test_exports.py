"""export.text, export.pdf and export.book through the real worker, checked with real readers:
pdftotext for the PDFs' text layer, PyMuPDF for pages and outlines, zipfile and an XML parser
for the EPUB."""

import csv
import io
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile

import fitz
import pytest

import tibetan_pages
from conftest import ENGINE_DIR, engine_environment

SENTENCE = tibetan_pages.SENTENCES[0]
HEADING = tibetan_pages.TITLES[0][0]


def pdf_text(path):
    run = subprocess.run(["pdftotext", "-enc", "UTF-8", str(path), "-"], capture_output=True, check=True)
    return run.stdout.decode("utf-8")


def pdf_words(path):
    """[(text, x_min, y_min, x_max, y_max)] of every word pdftotext finds, in points."""
    run = subprocess.run(["pdftotext", "-bbox", "-enc", "UTF-8", str(path), "-"], capture_output=True,
                         check=True)
    root = ET.fromstring(run.stdout.decode("utf-8").replace('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">', ""))
    words = []
    for word in root.iter("{http://www.w3.org/1999/xhtml}word"):
        words.append((word.text, float(word.get("xMin")), float(word.get("yMin")), float(word.get("xMax")),
                      float(word.get("yMax"))))
    return words


@pytest.fixture(scope="module")
def page_image(tmp_path_factory):
    """A generated woodblock page saved as the renderer saves pages: JPEG at 300 dpi."""
    image, _ = tibetan_pages.pecha_page(5, folio=5)
    path = tmp_path_factory.mktemp("pages") / "page-001.jpg"
    image.save(path, "JPEG", quality=90, dpi=(300, 300))
    return str(path), image.size


# ---- export.text -----------------------------------------------------------

PAGES = [
    {"index": 1, "text": "  {}\n{}  ".format(HEADING, SENTENCE),
     "lines": [{"id": "l1", "text": HEADING, "bbox": {"x": 10, "y": 20, "w": 300, "h": 40}, "kind": "heading",
                "level": 1, "score": 0.9},
               {"id": "l2", "text": SENTENCE, "bbox": {"x": 10, "y": 80, "w": 900, "h": 40}, "kind": "text"},
               {"id": "l3", "text": "  ", "bbox": {"x": 0, "y": 0, "w": 1, "h": 1}}]},
    {"index": 2, "text": " \n ", "lines": None},
    {"index": 3, "text": 'a,"b"', "lines": []},
]


def test_text_formats(engine):
    def content(word):
        return engine.result("export.text", {"format": word, "name": "དཔེ.pdf", "pages": PAGES})["content"]

    assert content("txtPlain") == "{}\n{}\n\na,\"b\"\n".format(HEADING, SENTENCE)

    markdown = content("md")
    assert markdown.startswith("# དཔེ.pdf\n")
    assert "\n## 第 1 页\n\n{}\n{}\n".format(HEADING, SENTENCE) in markdown
    assert "\n## 第 2 页\n\n\n## 第 3 页\n" in markdown  # a blank page keeps its heading

    records = [json.loads(line) for line in content("jsonl").splitlines()]
    assert [record["page"] for record in records] == [1, 2, 3]
    assert records[0]["lines"] == [
        {"id": "l1", "text": HEADING, "kind": "heading", "level": 1, "bbox": {"x": 10, "y": 20, "w": 300, "h": 40}},
        {"id": "l2", "text": SENTENCE, "kind": "text", "bbox": {"x": 10, "y": 80, "w": 900, "h": 40}}]
    assert records[1]["lines"] == [] and records[0]["text"] == PAGES[0]["text"]

    table = content("csv")
    assert table.startswith("\ufeff")
    rows = list(csv.reader(io.StringIO(table[1:], newline="")))
    assert rows == [["name", "page", "lines", "text"],
                    ["དཔེ.pdf", "1", "2", "{}\n{}".format(HEADING, SENTENCE)],
                    ["དཔེ.pdf", "2", "0", ""],
                    ["དཔེ.pdf", "3", "0", 'a,"b"']]

    plain = content("txt")
    assert plain.index("第 1 页") < plain.index(SENTENCE) < plain.index("第 2 页") < plain.index("第 3 页")


def test_recognised_lines_are_read_by_the_back_ends_rule():
    # The cases of the back end's own line-box test: a book's layered PDF (boxes made here) and a
    # job's (boxes made by the back end) must put the same lines in the same places.
    sys.path.insert(0, ENGINE_DIR)
    import recognised_lines

    with open(os.path.join(ENGINE_DIR, os.pardir, "tests", "data", "line_boxes.json"), encoding="utf-8") as file:
        cases = json.load(file)
    assert recognised_lines.boxes(cases["lines"]) == cases["boxes"]
    assert [line["text"] for line in recognised_lines.with_text(cases["lines"])] == cases["textLines"]
    for not_a_list in cases["notLists"]:
        assert recognised_lines.boxes(not_a_list) == [] and recognised_lines.with_text(not_a_list) == []


@pytest.mark.parametrize("params, code", [
    ({"format": "pdf", "name": "x", "pages": []}, "UNSUPPORTED_FORMAT"),
    ({"format": "TXT", "name": "x", "pages": []}, "UNSUPPORTED_FORMAT"),
    ({"format": "md", "name": "x", "pages": None}, "INVALID_PARAMS"),
    ({"format": "md", "name": "x", "pages": [{"index": 1, "text": 5}]}, "INVALID_PARAMS"),
    ({"format": "md", "name": "x", "pages": [{"index": -1, "text": ""}]}, "INVALID_PARAMS"),
])
def test_text_export_refuses_bad_requests(engine, params, code):
    assert engine.error("export.text", params)["code"] == code


# ---- export.pdf ------------------------------------------------------------

def test_layered_pdf_puts_each_line_over_its_box(engine, page_image, tmp_path):
    image, (width, height) = page_image
    boxes = [{"x": 300.0, "y": 150.0, "w": 2400.0, "h": 120.0, "text": HEADING},
             {"x": 300.0, "y": 450.0, "w": 3600.0, "h": 120.0, "text": SENTENCE}]
    output = tmp_path / "out" / "layered.pdf"
    output.parent.mkdir()
    output.write_bytes(b"old content that must be replaced")
    result = engine.result("export.pdf", {
        "images": [image, image],
        "texts": ["{}\n{}".format(HEADING, SENTENCE), "ཀ་ཁ་ག།\n\nང་ཅ་ཆ།"],
        "boxes": [boxes, []],
        "output": str(output)})
    assert result["bytes"] == os.path.getsize(output)
    assert os.listdir(output.parent) == ["layered.pdf"]

    document = fitz.open(str(output))
    assert document.page_count == 2
    page = document[0]
    # 300 dpi: one image pixel is 0.24 points.
    assert page.rect.width == pytest.approx(width * 0.24) and page.rect.height == pytest.approx(height * 0.24)
    assert len(page.get_images()) == 1
    document.close()

    text = pdf_text(output)
    assert HEADING in text and SENTENCE in text
    assert "ཀ་ཁ་ག།" in text and "ང་ཅ་ཆ།" in text  # a page without boxes still carries its text
    words = [word for word in pdf_words(output) if word[0] == HEADING]
    assert words, "the heading is one word of the hidden layer"
    _, x_min, y_min, x_max, y_max = words[0]
    assert x_min == pytest.approx(300 * 0.24, abs=2) and x_max == pytest.approx(2700 * 0.24, abs=4)
    assert 150 * 0.24 - 6 <= y_min and y_max <= 270 * 0.24 + 6


def words_in_boxes(words, boxes, slack=3):
    """The texts of the words (from pdf_words) lying in each box (page image pixels at 300 dpi),
    in reading order, and those lying in none."""
    found = [[] for _ in boxes] + [[]]
    for text, x_min, y_min, x_max, y_max in words:
        number = next((number for number, box in enumerate(boxes)
                       if box["x"] * 0.24 - slack <= x_min and x_max <= (box["x"] + box["w"]) * 0.24 + slack
                       and box["y"] * 0.24 - slack <= y_min and y_max <= (box["y"] + box["h"]) * 0.24 + slack),
                      len(boxes))
        found[number].append(text)
    return found


def test_layered_pdf_uses_the_proofread_text_in_the_recognised_boxes(engine, page_image, tmp_path):
    image, _ = page_image
    boxes = [{"x": 300.0, "y": 150.0, "w": 2400.0, "h": 120.0, "text": "ཀཀཀ"},
             {"x": 300.0, "y": 450.0, "w": 3600.0, "h": 120.0, "text": "ཁཁཁ"}]
    output = tmp_path / "edited.pdf"
    engine.result("export.pdf", {"images": [image], "texts": ["{}\n{}".format(HEADING, SENTENCE + " ISBN 978")],
                                 "boxes": [boxes], "output": str(output)})
    text = pdf_text(output)
    assert HEADING in text and SENTENCE in text and "ཀཀཀ" not in text
    # Each proofread line lies in the box of the recognised line it replaces, the first in the first.
    assert words_in_boxes(pdf_words(output), boxes) == [[HEADING], [SENTENCE, "ISBN", "978"], []]


def test_layered_pdf_keeps_latin_digits_and_chinese_beside_tibetan(engine, page_image, tmp_path):
    image, _ = page_image
    mixed = "ཀ་ཁ 2024 ISBN 藏文 ག།"
    output = tmp_path / "mixed.pdf"
    engine.result("export.pdf", {"images": [image, image], "texts": [mixed, "第 7 页 ང་"], "output": str(output),
                                 "boxes": [[{"x": 300.0, "y": 150.0, "w": 2400.0, "h": 120.0, "text": mixed}], []]})
    text = pdf_text(output)
    for word in mixed.split() + ["第", "7", "页", "ང་"]:
        assert word in text, (word, text)
    words = pdf_words(output)
    assert max(word[3] for word in words if word[0] in mixed.split()) == pytest.approx(2700 * 0.24, abs=6)


@pytest.mark.parametrize("change, code", [
    ({"texts": []}, "INVALID_PARAMS"),
    ({"boxes": [[{"x": "1", "y": 0, "w": 0, "h": 0, "text": "ཀ"}]]}, "INVALID_PARAMS"),
    ({"images": ["/nonexistent/page-001.jpg"]}, "FILE_NOT_FOUND"),
    ({"output": None}, "INVALID_PARAMS"),
])
def test_layered_pdf_refuses_bad_requests(engine, page_image, tmp_path, change, code):
    params = dict({"images": [page_image[0]], "texts": ["ཀ"], "boxes": [[]], "output": str(tmp_path / "x.pdf")},
                  **change)
    assert engine.error("export.pdf", params)["code"] == code
    assert not (tmp_path / "x.pdf").exists()


def fontless_worker(start_engine):
    """The worker with neither the engine's fonts folder nor a system copy of the font."""
    code = ("import sys; sys.path.insert(0, {!r}); import fonts; fonts.ENGINE_FONTS = '/nonexistent/fonts'; "
            "fonts.SYSTEM_FONTS = (); import worker; sys.exit(worker.main())").format(ENGINE_DIR)
    return start_engine([sys.executable, "-c", code], engine_environment())


def test_without_the_tibetan_font_searchable_pdfs_are_refused(start_engine, page_image, tmp_path):
    worker = fontless_worker(start_engine)
    error = worker.error("export.pdf", {"images": [page_image[0]], "texts": ["ཀ"], "boxes": [[]],
                                        "output": str(tmp_path / "x.pdf")})
    assert error["code"] == "EXPORT_FONT_MISSING"
    assert "NotoSerifTibetan-Regular.ttf" in error["message"]
    book = {"title": "ཀ", "files": [{"id": "j", "name": "n", "mode": "books", "text": "ཀ", "pages": [
        {"index": 1, "text": "ཀ", "lines": [], "blocks": [], "image": page_image[0]}]}]}
    for word in ("pdfReflow", "pdf-layered"):
        error = worker.error("export.book", dict(book, format=word, output=str(tmp_path / "b.pdf")))
        assert error["code"] == "EXPORT_FONT_MISSING"
    # An image-only PDF needs no font, and an EPUB goes without an embedded one.
    worker.result("export.pdf", {"images": [page_image[0]], "texts": [" "], "boxes": [[]],
                                 "output": str(tmp_path / "x.pdf")})
    worker.result("export.book", dict(book, format="epub", output=str(tmp_path / "b.epub")))
    with zipfile.ZipFile(tmp_path / "b.epub") as archive:
        assert not [name for name in archive.namelist() if name.endswith(".ttf")]
        assert b"url(" not in archive.read("OEBPS/style.css")  # no reference to a file not there
    assert not list(tmp_path.glob("b.pdf"))


# ---- export.book -----------------------------------------------------------

def book_params(page_image, tmp_path, **changes):
    lines = [{"id": "l1", "text": HEADING, "kind": "heading", "level": 1,
              "bbox": {"x": 300, "y": 150, "w": 2400, "h": 120}},
             {"id": "l2", "text": SENTENCE, "kind": "text", "bbox": {"x": 300, "y": 450, "w": 3600, "h": 120}}]
    page = {"index": 1, "text": "{}\n\n{}".format(HEADING, SENTENCE), "lines": lines, "blocks": lines,
            "image": page_image[0]}
    files = [
        {"id": "job_a", "name": "ཀ.pdf", "mode": "books", "text": "", "pages": [
            page, dict(page, index=2, text="ཁ་ག་ང་ <b>&</b>", lines=None, blocks=None, image="")]},
        {"id": "job_b", "name": "ཁ.pdf", "mode": "books", "text": "", "pages": [dict(page, index=1)]},
    ]
    params = {"title": "དཔེ་དེབ། <1>", "author": "བཀྲ་ཤིས།", "publisher": None, "publishedAt": "2024-05",
              "language": "bo", "toc": None, "cover": None, "files": files}
    params.update(changes)
    return params


def test_layered_book_has_cover_outline_and_text(engine, page_image, tmp_path):
    output = tmp_path / "book.pdf"
    params = book_params(page_image, tmp_path, format="pdf-layered", output=str(output), cover=page_image[0],
                         toc=[{"title": "སྔོན་གཏམ།", "level": 1, "pageNumber": 2},
                              {"title": "ཕྱི་མ།", "level": 3, "pageNumber": 3},
                              {"title": "མེད།", "level": 1, "pageNumber": 9}])
    engine.result("export.book", params)
    document = fitz.open(str(output))
    assert document.page_count == 4  # the cover and three pages
    assert document.get_toc() == [[1, "སྔོན་གཏམ།", 3], [2, "ཕྱི་མ།", 4]]
    assert document.metadata["title"] == "དཔེ་དེབ། <1>" and document.metadata["author"] == "བཀྲ་ཤིས།"
    document.close()
    text = pdf_text(output)
    assert text.count(SENTENCE) == 2 and "ཁ་ག་ང་" in text  # the page without an image keeps its text


def test_reflowed_book_is_an_a4_edition_with_an_outline(engine, page_image, tmp_path):
    output = tmp_path / "reflow.pdf"
    engine.result("export.book", book_params(page_image, tmp_path, format="pdfReflow", output=str(output)))
    document = fitz.open(str(output))
    assert document[0].rect == fitz.paper_rect("a4")
    toc = document.get_toc()
    assert [entry[:2] for entry in toc] == [[1, "ཀ.pdf"], [2, HEADING], [1, "ཁ.pdf"], [2, HEADING]]
    assert all(2 <= entry[2] <= document.page_count for entry in toc)  # after the title page
    assert document.metadata["title"] == "དཔེ་དེབ། <1>"
    document.close()
    assert "<b>&</b>" in pdf_text(output)  # text, not markup


def test_epub_structure(engine, page_image, tmp_path):
    output = tmp_path / "book.epub"
    engine.result("export.book", book_params(page_image, tmp_path, format="epub", output=str(output),
                                             cover=page_image[0]))
    with zipfile.ZipFile(output) as archive:
        assert archive.testzip() is None
        first = archive.infolist()[0]
        assert first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED
        assert archive.read("mimetype") == b"application/epub+zip"
        container = ET.fromstring(archive.read("META-INF/container.xml"))
        rootfile = container.find(".//{urn:oasis:names:tc:opendocument:xmlns:container}rootfile")
        package = ET.fromstring(archive.read(rootfile.get("full-path")))
        opf = "{http://www.idpf.org/2007/opf}"
        dc = "{http://purl.org/dc/elements/1.1/}"
        assert package.find(".//" + dc + "title").text == "དཔེ་དེབ། <1>"
        assert package.find(".//" + dc + "language").text == "bo"
        assert package.find(".//" + dc + "date").text == "2024-05"
        manifest = {item.get("id"): item for item in package.iter(opf + "item")}
        for item in manifest.values():
            assert "OEBPS/" + item.get("href") in archive.namelist()
        assert manifest["nav"].get("properties") == "nav"
        assert manifest["cover-image"].get("properties") == "cover-image"
        assert "font" in manifest
        spine = [ref.get("idref") for ref in package.iter(opf + "itemref")]
        assert spine == ["cover", "title", "c1", "c2"]

        xhtml = "{http://www.w3.org/1999/xhtml}"
        chapter = ET.fromstring(archive.read("OEBPS/chapter-001.xhtml"))
        body_text = "".join(chapter.find(xhtml + "body").itertext())
        assert SENTENCE in body_text and "ཁ་ག་ང་ <b>&</b>" in body_text
        assert [h.text for h in chapter.iter(xhtml + "h3")] == [HEADING]
        nav = ET.fromstring(archive.read("OEBPS/nav.xhtml"))
        links = [(a.text, a.get("href")) for a in nav.iter(xhtml + "a")]
        assert links == [("ཀ.pdf", "chapter-001.xhtml#page-1"), (HEADING, "chapter-001.xhtml#page-1"),
                         ("ཁ.pdf", "chapter-002.xhtml#page-3"), (HEADING, "chapter-002.xhtml#page-3")]
        ET.fromstring(archive.read("OEBPS/toc.ncx"))
        ET.fromstring(archive.read("OEBPS/title.xhtml"))


def test_epub_of_one_job_with_an_edited_table_of_contents(engine, page_image, tmp_path):
    output = tmp_path / "one.epub"
    params = book_params(page_image, tmp_path, format="epub", output=str(output), language="中文",
                         toc=[{"title": "ཀ", "level": 2, "pageNumber": 2}, {"title": "ཁ", "level": 1, "pageNumber": 1}])
    params["files"] = params["files"][:1]
    engine.result("export.book", params)
    with zipfile.ZipFile(output) as archive:
        package = archive.read("OEBPS/content.opf").decode("utf-8")
        assert "<dc:language>bo</dc:language>" in package  # not a language tag: the default
        nav = ET.fromstring(archive.read("OEBPS/nav.xhtml"))
        xhtml = "{http://www.w3.org/1999/xhtml}"
        # In the order the user gave, as both PDF outlines keep it.
        assert [(a.text, a.get("href")) for a in nav.iter(xhtml + "a")] == [
            ("ཀ", "chapter-001.xhtml#page-2"), ("ཁ", "chapter-001.xhtml#page-1")]
        # The chapter is named by the table of contents, and so is every page's mark.
        chapter = ET.fromstring(archive.read("OEBPS/chapter-001.xhtml"))
        assert chapter.find(xhtml + "head/" + xhtml + "title").text == "ཁ"
        marks = [p.text for p in chapter.iter(xhtml + "p") if p.get("class") == "page-mark"]
        assert marks == ["ཁ · 1", "ཀ · 2"]


def test_epub_chapters_of_several_files_are_headed_by_the_table_of_contents(engine, page_image, tmp_path):
    # ཀ.pdf holds pages 1-2, ཁ.pdf page 3; the first section runs on into the second file.
    output = tmp_path / "chapters.epub"
    params = book_params(page_image, tmp_path, format="epub", output=str(output),
                         toc=[{"title": "ལེའུ་དང་པོ།", "level": 1, "pageNumber": 1},
                              {"title": "ཚན་པ།", "level": 2, "pageNumber": 2}])
    engine.result("export.book", params)
    xhtml = "{http://www.w3.org/1999/xhtml}"
    with zipfile.ZipFile(output) as archive:
        chapters = [ET.fromstring(archive.read("OEBPS/chapter-00{}.xhtml".format(n))) for n in (1, 2)]
    headings = [[h.text for h in chapter.iter(xhtml + "h2")] for chapter in chapters]
    assert headings == [["ལེའུ་དང་པོ།"], ["ཚན་པ།"]]
    assert [chapter.find(xhtml + "head/" + xhtml + "title").text for chapter in chapters] == ["ལེའུ་དང་པོ།", "ཚན་པ།"]
    marks = [p.text for chapter in chapters for p in chapter.iter(xhtml + "p") if p.get("class") == "page-mark"]
    assert marks == ["ལེའུ་དང་པོ། · 1", "ཚན་པ། · 2", "ཚན་པ། · 3"]
    assert not any("ཀ.pdf" in text for text in headings[0] + headings[1] + marks)


def test_epub_parts_stay_well_formed_with_control_characters(engine, page_image, tmp_path):
    # A form feed or another control in a text that XML cannot carry must not break the parts.
    output = tmp_path / "controls.epub"
    params = book_params(page_image, tmp_path, format="epub", output=str(output), title="ཀ\x01ཁ",
                         author="A\x0bB", toc=[{"title": "ག\x0cང", "level": 1, "pageNumber": 1}])
    params["files"][0]["name"] = "ཀ\x1f.pdf"
    params["files"][0]["pages"][0] = dict(params["files"][0]["pages"][0], text="{}\n\nབོད\x0cཡིག\x00".format(HEADING))
    engine.result("export.book", params)
    xhtml = "{http://www.w3.org/1999/xhtml}"
    with zipfile.ZipFile(output) as archive:
        parts = {name: ET.fromstring(archive.read(name)) for name in archive.namelist()
                 if name.endswith((".xhtml", ".opf", ".ncx", ".xml"))}
        assert "OEBPS/chapter-001.xhtml" in parts and "OEBPS/nav.xhtml" in parts
        body = "".join(parts["OEBPS/chapter-001.xhtml"].find(xhtml + "body").itertext())
        assert "བོདཡིག" in body and "གང · 1" in body
        assert [a.text for a in parts["OEBPS/nav.xhtml"].iter(xhtml + "a")] == ["གང"]
        assert parts["OEBPS/content.opf"].find(".//{http://purl.org/dc/elements/1.1/}title").text == "ཀཁ"


@pytest.mark.parametrize("word", ["EPUB", "pdf", "pdf_layered", " epub", None])
def test_book_export_refuses_unknown_formats(engine, page_image, tmp_path, word):
    params = book_params(page_image, tmp_path, format=word, output=str(tmp_path / "x"))
    assert engine.error("export.book", params)["code"] == "UNSUPPORTED_FORMAT"
    assert not (tmp_path / "x").exists()
