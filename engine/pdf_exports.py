"""PDF exports: the double-layer PDF (page images with a hidden, searchable text layer) of a job
or a book, and the reflowed A4 text edition of a book.

The hidden layer is drawn in the Tibetan font with text render mode 3 (invisible): every
recognised line is placed over its box on the image and stretched to the box's width, so that a
search highlights the right place and a copy gives the recognised text. Line boxes are in page
image pixels; a page is as large as its image at the image's resolution (300 dpi when the image
does not say). The reflowed edition is laid out from HTML by MuPDF, which shapes the stacked
letters of Tibetan properly.
"""

import io
import os

import fitz
from PIL import Image

import book_content
import fonts
from exports import trim
from protocol import FILE_NOT_FOUND, EngineError

DEFAULT_DPI = 300
FONT_NAME = "tibetan"
# PyMuPDF's built-in CJK font: referenced, not embedded, and covering Latin letters and digits too.
FALLBACK_FONT = "china-s"
FALLBACK_MEASURE = "cjk"
PRODUCER = "Kelpa OCR"
A4 = fitz.paper_rect("a4")
MARGIN = 56  # 2 cm in points
TEXT_PAGE_DPI = 200


# ---- Hidden text layer -----------------------------------------------------

class HiddenText:
    """Writes invisible text in the Tibetan font; the font is embedded once per document."""

    def __init__(self, font_path):
        self.font_path = font_path
        self.font = fitz.Font(fontfile=font_path)
        self.em_height = max(self.font.ascender - self.font.descender, 0.5)
        self.fallback = fitz.Font(FALLBACK_MEASURE)
        self.glyphs = {}

    def line(self, page, text, x, y, w, h):
        text = text.replace("\r", " ").replace("\n", " ")
        if not trim(text):
            return
        page.insert_font(fontname=FONT_NAME, fontfile=self.font_path)
        # The font's whole height, ascender to descender, fills the box: a selection or a
        # search hit then covers the line on the image.
        size = max(h / self.em_height, 1.0) if h > 0 else 10.0
        origin = fitz.Point(x, y + self.font.ascender * size)
        runs = self.runs(text)
        lengths = [self.measure(tibetan, run, size) for tibetan, run in runs]
        morph = None
        if w > 0 and sum(lengths) > 0:
            morph = (origin, fitz.Matrix(w / sum(lengths), 1))
        # Runs follow each other on the line; the stretch about the line's origin moves them too.
        offset = 0.0
        for (tibetan, run), length in zip(runs, lengths):
            page.insert_text(origin + (offset, 0), run, fontname=FONT_NAME if tibetan else FALLBACK_FONT,
                             fontsize=size, render_mode=3, morph=morph)
            offset += length

    def runs(self, text):
        """(in the Tibetan font?, text) pieces: characters the Tibetan font lacks (Latin letters,
        digits, Chinese) go to the fallback font, which is not embedded, as the layer is hidden."""
        runs = []
        for character in text:
            tibetan = self.has_glyph(character)
            if runs and runs[-1][0] == tibetan:
                runs[-1][1].append(character)
            else:
                runs.append((tibetan, [character]))
        return [(tibetan, "".join(characters)) for tibetan, characters in runs]

    def has_glyph(self, character):
        known = self.glyphs.get(character)
        if known is None:
            known = self.glyphs[character] = bool(self.font.has_glyph(ord(character)))
        return known

    def measure(self, tibetan, text, size):
        return (self.font if tibetan else self.fallback).text_length(text, fontsize=size)

    def stacked(self, page, lines):
        """Lines without boxes, one under the other over the whole page."""
        width = page.rect.width - 2 * min(MARGIN, page.rect.width / 10)
        step = min(14.0, page.rect.height / (len(lines) + 1))
        left = (page.rect.width - width) / 2
        for number, text in enumerate(lines):
            size = step / self.em_height
            length = sum(self.measure(tibetan, run, size) for tibetan, run in self.runs(text))
            self.line(page, text, left, step * number + step * 0.5, min(length, width), step)


def text_lines(text):
    return [line for line in text.split("\n") if trim(line)]


def _letters(text):
    return "".join(text.split())


def layer_lines(text, boxes):
    """The boxes to write: the recognised lines where the page text still matches them, the page's
    (edited) lines in the same boxes when only the wording changed, or None to stack the text."""
    lines = text_lines(text)
    if not boxes:
        return None
    if not lines or _letters("".join(box["text"] for box in boxes)) == _letters(text):
        return boxes
    if len(lines) == len(boxes):
        return [dict(box, text=line) for box, line in zip(boxes, lines)]
    return None


def image_resolution(image):
    dpi = image.info.get("dpi")
    try:
        value = float(dpi[0]) if dpi else 0.0
    except (TypeError, ValueError, IndexError):
        value = 0.0
    return value if 50 <= value <= 2400 else DEFAULT_DPI


def add_image_page(document, image_path, text, boxes, hidden):
    try:
        with Image.open(image_path) as image:
            width, height = image.size
            scale = 72.0 / image_resolution(image)
    except FileNotFoundError:
        raise EngineError(FILE_NOT_FOUND, "缺少页面图片：{}".format(image_path))
    except OSError as error:
        raise EngineError(FILE_NOT_FOUND, "无法读取页面图片：{}（{}）".format(image_path, error))
    page = document.new_page(width=width * scale, height=height * scale)
    page.insert_image(page.rect, filename=image_path)
    if hidden is None:
        return page
    placed = layer_lines(text, boxes)
    if placed is None:
        lines = text_lines(text)
        if lines:
            hidden.stacked(page, lines)
        return page
    for box in placed:
        hidden.line(page, box["text"], box["x"] * scale, box["y"] * scale, box["w"] * scale,
                    box["h"] * scale)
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
    document.set_metadata(metadata)
    document.save(path, garbage=3, deflate=True)
    document.close()


def write_layered_pdf(path, pages):
    """export.pdf: pages of {image, text, boxes}."""
    hidden = HiddenText(fonts.require_tibetan_font()) if needs_font(pages) else None
    document, metadata = new_document()
    for page in pages:
        if not page["image"]:
            raise EngineError(FILE_NOT_FOUND, "缺少页面图片")
        add_image_page(document, page["image"], page["text"], page["boxes"], hidden)
    if document.page_count == 0:
        document.new_page(width=A4.width, height=A4.height)  # a PDF needs a page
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
    hidden_needed = any(trim(page["text"]) for page in pages)
    hidden = HiddenText(fonts.require_tibetan_font()) if hidden_needed else None
    document, metadata = new_document(book["title"], book["author"])
    offset = 1 if add_cover(document, book["cover"]) else 0
    for page in pages:
        if page["image"] and os.path.isfile(page["image"]):
            add_image_page(document, page["image"], page["text"], book_content.line_boxes(page["lines"]),
                           hidden)
        else:
            add_text_page(document, page["text"], hidden)
    if document.page_count == 0:
        document.new_page(width=A4.width, height=A4.height)
    set_outline(document, book_content.outline(book),
                lambda number: number + offset if 1 <= number <= len(pages) else None)
    save(document, metadata, path)


def add_text_page(document, text, hidden):
    """A page whose image is missing (not yet rendered): an A4 page with its text, if any."""
    page = document.new_page(width=A4.width, height=A4.height)
    lines = text_lines(text)
    if lines and hidden is not None:
        # The shaped text goes in as a picture, like a scan, so that the hidden layer alone
        # carries the text: MuPDF's own text of shaped Tibetan does not copy back in order.
        shaped, _ = story_pdf(book_content.paragraphs_html(text, {}), hidden.font_path)
        picture = shaped[0].get_pixmap(dpi=TEXT_PAGE_DPI, alpha=False)
        shaped.close()
        page.insert_image(page.rect, stream=picture.tobytes("png"))
        hidden.stacked(page, lines)
    return page


# ---- Reflowed edition ------------------------------------------------------

STORY_CSS = """
@font-face { font-family: Tibetan; src: url(%s); }
body { font-family: Tibetan, serif; font-size: 14pt; line-height: 1.8; }
h1 { font-size: 22pt; text-align: center; margin: 0 0 12pt 0; }
h2 { font-size: 18pt; margin: 18pt 0 8pt 0; }
h3 { font-size: 16pt; margin: 14pt 0 6pt 0; }
h4, h5, h6 { font-size: 14pt; margin: 12pt 0 6pt 0; }
p { margin: 0 0 8pt 0; }
.meta { text-align: center; font-size: 12pt; }
.page-mark { font-size: 9pt; color: #888888; text-align: right; margin: 4pt 0; }
"""


def story_pdf(body, font_path):
    """Lays out an HTML body on A4 pages; answers the document and the page of every element id."""
    folder, name = os.path.split(font_path)
    story = fitz.Story(html=body, user_css=STORY_CSS % name, archive=fitz.Archive(folder))
    buffer = io.BytesIO()
    writer = fitz.DocumentWriter(buffer)
    content = A4 + (MARGIN, MARGIN, -MARGIN, -MARGIN)
    positions = {}

    def record(position):
        if position.id and position.id not in positions:
            positions[position.id] = position.page

    more, number = 1, 0
    while more:
        device = writer.begin_page(A4)
        more, _ = story.place(content)
        story.element_positions(record, {"page": number})
        story.draw(device)
        writer.end_page()
        number += 1
    writer.close()
    return fitz.open("pdf", buffer.getvalue()), positions


def write_reflowed_book(path, book):
    font_path = fonts.require_tibetan_font()
    document, metadata = new_document(book["title"], book["author"])
    add_cover(document, book["cover"])
    title_page, _ = story_pdf(book_content.title_page_html(book), font_path)
    document.insert_pdf(title_page)
    title_page.close()
    offset = document.page_count
    shaped, positions = story_pdf(book_content.book_html(book), font_path)
    document.insert_pdf(shaped)
    shaped.close()

    def first_page_of(number):
        page = positions.get(book_content.page_anchor(number))
        return None if page is None else page + 1 + offset

    set_outline(document, book_content.outline(book), first_page_of)
    save(document, metadata, path)

