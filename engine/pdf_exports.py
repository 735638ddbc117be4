"""PDF exports: the double-layer PDF (page images with a hidden, searchable text layer) of a job
or a book, and the reflowed A4 text edition of a book.

The hidden layer (text_layer) puts every recognised line over its box on the image, stretched to
the box's width, so that a search highlights the right place and a copy gives the recognised text.
When the proofread text no longer pairs up with the recognised boxes, its lines are spread over
the boxes in reading order; a page without boxes gets them spread over its inked area. Line boxes
are in page image pixels; a page is as large as its image at the image's resolution (300 dpi when
the image does not say). The reflowed edition is laid out from HTML by MuPDF, which shapes the
stacked letters of Tibetan properly; shaped_text makes its text read back in order.
"""

import io
import os

import fitz
from PIL import Image

import book_content
import fonts
import recognised_lines
import shaped_text
import text_layer
from protocol import FILE_NOT_FOUND, EngineError
from white_space import trim

DEFAULT_DPI = 300
PRODUCER = "Kelpa OCR"
A4 = fitz.paper_rect("a4")
MARGIN = 56  # 2 cm in points
TEXT_PAGE_DPI = 200
# A line written where no recognised box tells its place is at most this share of the text area tall.
ROW_SHARE = 1 / 8
# Below this share of the page in either direction, the ink found is no text area (a speck, a rule).
LEAST_AREA = 0.05


# ---- Hidden text layer -----------------------------------------------------

def ink_area(image, scale):
    """(x, y, w, h) in points of the part of the page image that holds ink, or None when the image
    is blank or its ink too small to be text."""
    gray = image.convert("L")
    gray.thumbnail((1200, 1200))
    ratio = image.width / gray.width
    found = gray.point(lambda value: 255 if value < 128 else 0).getbbox()
    if not found:
        return None
    left, top, right, bottom = (value * ratio * scale for value in found)
    width, height = image.width * scale, image.height * scale
    if right - left < width * LEAST_AREA or bottom - top < height * LEAST_AREA:
        return None
    return left, top, right - left, bottom - top


def page_area(page):
    """The page without a margin of a tenth of its size on every side."""
    rect = page.rect
    return rect.width * 0.1, rect.height * 0.1, rect.width * 0.8, rect.height * 0.8


def spread_rows(layer, lines, area):
    """The lines one under the other over the area, each as wide as its text (at most the area)."""
    placed = []
    for line, box in zip(lines, text_layer.rows(area, len(lines), area[3] * ROW_SHARE)):
        natural = layer.width(line) * layer.size_for(box["h"])
        placed.append((line, dict(box, w=min(natural, area[2]) if natural > 0 else area[2])))
    return placed


def write_layer(layer, page, text, boxes, area):
    """The page's hidden text: over the recognised boxes (boxes in points), or, without boxes,
    spread over the area (x, y, w, h) in reading order."""
    placed = text_layer.placed_lines(text, boxes, layer.width, layer.wide)
    if not placed:
        lines = text_layer.text_lines(text)
        if not lines:
            return
        placed = spread_rows(layer, lines, area or page_area(page))
    layer.write(page, placed)


def image_resolution(image):
    dpi = image.info.get("dpi")
    try:
        value = float(dpi[0]) if dpi else 0.0
    except (TypeError, ValueError, IndexError):
        value = 0.0
    return value if 50 <= value <= 2400 else DEFAULT_DPI


def add_image_page(document, image_path, text, boxes, layer):
    """A page as large as its image with the image over all of it; boxes in image pixels."""
    try:
        with Image.open(image_path) as image:
            width, height = image.size
            scale = 72.0 / image_resolution(image)
            spread = layer is not None and not boxes and text_layer.text_lines(text)
            area = ink_area(image, scale) if spread else None
    except FileNotFoundError:
        raise EngineError(FILE_NOT_FOUND, "缺少页面图片：{}".format(image_path))
    except OSError as error:
        raise EngineError(FILE_NOT_FOUND, "无法读取页面图片：{}（{}）".format(image_path, error))
    page = document.new_page(width=width * scale, height=height * scale)
    page.insert_image(page.rect, filename=image_path)
    if layer is not None:
        scaled = [dict(box, x=box["x"] * scale, y=box["y"] * scale, w=box["w"] * scale, h=box["h"] * scale)
                  for box in boxes]
        write_layer(layer, page, text, scaled, area)
    return page


def needs_font(pages):
    return any(trim(page["text"]) or any(trim(box["text"]) for box in page["boxes"]) for page in pages)


def new_document(title=None, author=None):
    document = fitz.open()
    metadata = {"producer": PRODUCER, "creator": PRODUCER}
    if title:
        metadata["title"] = title
    if author:
        metadata["author"] = author
    return document, metadata


def save(document, metadata, path):
    """Writes the document to path with the file system's own calls, so that a full disk or a
    refused path is reported with the system's error."""
    document.set_metadata(metadata)
    data = document.tobytes(garbage=4, deflate=True)
    document.close()
    with open(path, "wb") as file:
        file.write(data)


def new_layer(document, needed):
    """The document's hidden text layer when it needs one; the faces it is measured with require
    the Tibetan face (EXPORT_FONT_MISSING without it)."""
    return text_layer.TextLayer(document, fonts.Faces()) if needed else None


def write_layered_pdf(path, pages):
    """export.pdf: pages of {image, text, boxes}."""
    document, metadata = new_document()
    layer = new_layer(document, needs_font(pages))
    for page in pages:
        if not page["image"]:
            raise EngineError(FILE_NOT_FOUND, "缺少页面图片")
        add_image_page(document, page["image"], page["text"], page["boxes"], layer)
    if document.page_count == 0:
        document.new_page(width=A4.width, height=A4.height)  # a PDF needs a page
    if layer is not None:
        layer.finish()
    save(document, metadata, path)


# ---- Books -----------------------------------------------------------------

def add_cover(document, cover):
    if not cover or not os.path.isfile(cover):
        return False
    try:
        with Image.open(cover) as image:
            width, height = image.size
    except OSError:
        return False
    page = document.new_page(width=A4.width, height=A4.height)
    page.insert_image(page.rect, filename=cover, keep_proportion=True)
    return True


def set_outline(document, entries, first_page_of):
    """entries: [{title, level, pageNumber}]; first_page_of(pageNumber) -> 1-based PDF page or None."""
    outline, previous = [], 0
    for entry in entries:
        page = first_page_of(entry["pageNumber"])
        title = trim(entry["title"])
        if page is None or not title:
            continue
        level = max(1, min(entry["level"], previous + 1))
        outline.append([level, title, page])
        previous = level
    if outline:
        document.set_toc(outline)


def write_layered_book(path, book):
    pages = book_content.book_pages(book)
    document, metadata = new_document(book["title"], book["author"])
    layer = new_layer(document, any(trim(page["text"]) for page in pages))
    offset = 1 if add_cover(document, book["cover"]) else 0
    text_pages = {}  # page number -> HTML of a page without an image
    if layer is not None:
        escape = shaped_text.markup(layer.faces)
        text_pages = {page["number"]: book_content.paragraphs_html(page["text"], {}, escape=escape) for page in pages
                      if not (page["image"] and os.path.isfile(page["image"])) and text_layer.text_lines(page["text"])}
    # The faces of the pages without an image, subset once for all of them.
    prepared = shaped_text.face_archive(layer.faces, list(text_pages.values())) if text_pages else None
    for page in pages:
        if page["image"] and os.path.isfile(page["image"]):
            add_image_page(document, page["image"], page["text"], recognised_lines.boxes(page["lines"]),
                           layer)
        elif page["number"] in text_pages:
            add_text_page(document, page["text"], text_pages[page["number"]], layer, prepared)
        else:
            document.new_page(width=A4.width, height=A4.height)
    if document.page_count == 0:
        document.new_page(width=A4.width, height=A4.height)
    set_outline(document, book_content.outline(book),
                lambda number: number + offset if 1 <= number <= len(pages) else None)
    if layer is not None:
        layer.finish()
    save(document, metadata, path)


def add_text_page(document, text, body, layer, prepared):
    """A page whose image is missing (not yet rendered): an A4 page with its text (body: its HTML)."""
    page = document.new_page(width=A4.width, height=A4.height)
    # The shaped text goes in as a picture, like a scan, with the hidden layer over the lines
    # the layout made, so that the page reads like every other page of the book.
    shaped, _, _ = story_pdf([body], layer.faces, prepared)
    first = shaped[0]
    picture = first.get_pixmap(dpi=TEXT_PAGE_DPI, alpha=False)
    boxes = []
    for block in first.get_text("dict")["blocks"]:
        for line in block.get("lines", ()):
            x0, y0, x1, y1 = line["bbox"]
            boxes.append({"x": x0, "y": y0, "w": x1 - x0, "h": y1 - y0, "text": ""})
    shaped.close()
    page.insert_image(page.rect, stream=picture.tobytes("png"))
    write_layer(layer, page, text, boxes, page_area(page))
    return page


# ---- Reflowed edition ------------------------------------------------------

STORY_CSS = """
body { font-family: Tibetan, serif; font-size: 14pt; line-height: 1.8; }
h1 { font-size: 22pt; text-align: center; margin: 0 0 12pt 0; }
h2 { font-size: 18pt; margin: 18pt 0 8pt 0; }
h3 { font-size: 16pt; margin: 14pt 0 6pt 0; }
h4, h5, h6 { font-size: 14pt; margin: 12pt 0 6pt 0; }
p { margin: 0 0 8pt 0; }
.meta { text-align: center; font-size: 12pt; }
.page-mark { font-size: 9pt; color: #888888; text-align: right; margin: 4pt 0; }
"""


def story_pdf(bodies, faces, prepared=None):
    """Lays out HTML bodies on A4 pages, each body from a new page, in one document that holds
    each face once; answers the document, the page index of every element id and the digests of
    the face subsets (see shaped_text.repair). prepared: the faces of face_archive() for bodies
    that these are part of."""
    archive, face_css, subsets = prepared or shaped_text.face_archive(faces, bodies)
    css = face_css + STORY_CSS
    buffer = io.BytesIO()
    writer = fitz.DocumentWriter(buffer)
    content = A4 + (MARGIN, MARGIN, -MARGIN, -MARGIN)
    positions = {}

    def record(position):
        if position.id and position.id not in positions:
            positions[position.id] = position.page

    number = 0
    for body in bodies:
        story = fitz.Story(html=body, user_css=css, archive=archive)
        more = 1
        while more:
            device = writer.begin_page(A4)
            more, _ = story.place(content)
            story.element_positions(record, {"page": number})
            story.draw(device)
            writer.end_page()
            number += 1
    writer.close()
    return fitz.open("pdf", buffer.getvalue()), positions, subsets


def write_reflowed_book(path, book):
    faces = fonts.Faces()
    escape = shaped_text.markup(faces)
    document, metadata = new_document(book["title"], book["author"])
    offset = 1 if add_cover(document, book["cover"]) else 0
    shaped, positions, subsets = story_pdf([book_content.title_page_html(book, escape=escape),
                                            book_content.book_html(book, escape=escape)], faces)
    shaped_text.repair(shaped, subsets)
    document.insert_pdf(shaped)
    shaped.close()

    def first_page_of(number):
        page = positions.get(book_content.page_anchor(number))
        return None if page is None else page + 1 + offset

    set_outline(document, book_content.outline(book), first_page_of)
    save(document, metadata, path)
