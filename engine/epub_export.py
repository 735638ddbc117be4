"""The EPUB 3 edition of a book: a title page, one chapter per file, the navigation document (and
an NCX for older readers), the cover when the book has one, and the Tibetan font embedded so that
readers without one still show the stacked letters.
"""

import datetime
import html
import os
import re
import uuid
import zipfile

import book_content
import fonts
from white_space import trim

LANGUAGE_TAG = re.compile(r"^[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*$")
DATE = re.compile(r"^\d{4}(-\d{2}(-\d{2})?)?$")
COVER_TYPES = {".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".png": "image/png"}
# Characters that XML 1.0 cannot carry, not even escaped: the C0 controls but tab, LF and CR,
# the surrogates and U+FFFE, U+FFFF. A proofread text or a file name may hold one (a form feed
# from a scanner's text, a pasted control); left in, it would make every reader refuse the page.
XML_INVALID = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
UNTITLED = "-"
# Values that are paths, not texts of the book.
PATH_KEYS = ("cover", "image")

FONT_FACE = '@font-face { font-family: "Tibetan"; src: url("fonts/%s"); }\n'
CSS = """body { font-family: "Tibetan", serif; line-height: 1.8; }
h1 { text-align: center; }
p.meta { text-align: center; }
p.page-mark { font-size: 0.7em; color: #888888; text-align: right; }
"""


def xml_clean(value, key=None):
    """The book's texts without the characters XML cannot carry; paths are left as they are."""
    if isinstance(value, str):
        return value if key in PATH_KEYS else XML_INVALID.sub("", value)
    if isinstance(value, dict):
        return {k: xml_clean(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [xml_clean(v) for v in value]
    return value


def xhtml_page(title, body, language, extra_head=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n'
            '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" '
            'lang="{0}" xml:lang="{0}">\n<head>\n<meta charset="UTF-8"/>\n<title>{1}</title>\n'
            '<link rel="stylesheet" type="text/css" href="style.css"/>\n{2}</head>\n<body>\n{3}\n</body>\n'
            '</html>\n').format(language, html.escape(title), extra_head, body)


def language_of(book):
    value = trim(book.get("language") or "")
    return value if LANGUAGE_TAG.match(value) else "bo"


def chapter_name(number):
    return "chapter-{:03}.xhtml".format(number)


def nav_entries(book, chapters):
    """[(level, title, href)] from the outline in the order the user gave, as both PDF outlines
    keep it; page numbers past the book's end are dropped."""
    entries, previous = [], 0
    for entry in book_content.outline(book):
        chapter = chapters.get(entry["pageNumber"])
        title = trim(entry["title"])
        if chapter is None or not title:
            continue
        level = max(1, min(entry["level"], previous + 1))
        entries.append((level, title, "{}#{}".format(chapter, book_content.page_anchor(entry["pageNumber"]))))
        previous = level
    return entries


def nav_list(entries):
    """Nested <ol> lists from (level, title, href) entries whose levels rise by at most one."""
    out, depth = [], 0
    for level, title, href in entries:
        if level > depth:
            out.append("<ol>" * (level - depth))
        else:
            out.append("</li>" + "</ol></li>" * (depth - level))
        depth = level
        out.append('<li><a href="{}">{}</a>'.format(html.escape(href), html.escape(title)))
    if depth:
        out.append("</li>" + "</ol></li>" * (depth - 1) + "</ol>")
    return "".join(out)


def play_orders(entries):
    """{href: playOrder}: the entries' targets numbered 1, 2, ... as they come, so that entries
    pointing at one place share its number, as readers require."""
    orders = {}
    for _, _, href in entries:
        orders.setdefault(href, len(orders) + 1)
    return orders


def ncx(book, identifier, entries):
    points = []
    orders = play_orders(entries)
    for number, (_, title, href) in enumerate(entries, 1):
        points.append('<navPoint id="n{0}" playOrder="{1}"><navLabel><text>{2}</text></navLabel>'
                      '<content src="{3}"/></navPoint>'.format(number, orders[href], html.escape(title),
                                                                html.escape(href)))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">\n'
            '<head><meta name="dtb:uid" content="{}"/></head>\n'
            '<docTitle><text>{}</text></docTitle>\n<navMap>{}</navMap>\n</ncx>\n').format(
                identifier, html.escape(book["title"]), "".join(points))


def chapter_title(file, first_number, starts, titles):
    """A file's chapter is headed by the table of contents: the first entry on its first page
    (the widest), else the title in force there, else the first entry within it, else the file's
    name."""
    if first_number in starts:
        return starts[first_number][0]
    if first_number in titles:
        return titles[first_number]
    for number in range(first_number, first_number + len(file["pages"])):
        if number in titles:
            return titles[number]
    return trim(file["name"])


def write_epub(path, book):
    book = xml_clean(book)
    # Readers need a title that is not empty: the book's, else its first file's name.
    names = [trim(file["name"]) for file in book["files"] if trim(file["name"])]
    book["title"] = trim(book["title"]) or (names[0] if names else UNTITLED)
    language = language_of(book)
    identifier = "urn:uuid:{}".format(uuid.uuid4())
    modified = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    font_path = fonts.find_tibetan_font()
    several = len(book["files"]) > 1

    items = []  # (id, href, media type, properties, data)
    spine = []
    cover = book.get("cover")
    cover_type = COVER_TYPES.get(os.path.splitext(cover or "")[1].lower())
    if cover and cover_type and os.path.isfile(cover):
        with open(cover, "rb") as file:
            data = file.read()
        href = "cover" + os.path.splitext(cover)[1].lower()
        items.append(("cover-image", href, cover_type, "cover-image", data))
        body = '<div style="text-align:center"><img src="{}" alt="{}" style="max-width:100%;max-height:100%"/></div>'.format(
            href, html.escape(book["title"]))
        items.append(("cover", "cover.xhtml", "application/xhtml+xml", None,
                      xhtml_page(book["title"], body, language)))
        spine.append("cover")

    items.append(("title", "title.xhtml", "application/xhtml+xml", None,
                  xhtml_page(book["title"], book_content.title_page_html(book, xhtml=True), language)))
    spine.append("title")

    chapters, number = {}, 1
    starts = book_content.outline_starts(book)
    titles = book_content.titles_in_force(starts, sum(len(file["pages"]) for file in book["files"]))
    for order, file in enumerate(book["files"], 1):
        name = chapter_name(order)
        for offset in range(len(file["pages"])):
            chapters[number + offset] = name
        heading = chapter_title(file, number, starts, titles)
        body = book_content.file_html(file, number, several, xhtml=True, titles=titles, heading=heading)
        if not several and order == 1 and not file["pages"]:
            body = ""
        items.append(("c{}".format(order), name, "application/xhtml+xml", None,
                      xhtml_page(heading or book["title"], body, language)))
        spine.append("c{}".format(order))
        number += len(file["pages"])

    entries = nav_entries(book, chapters)
    if not entries:
        entries = [(1, book["title"], "title.xhtml")]
    nav_body = '<nav epub:type="toc" id="toc"><h1>{}</h1>{}</nav>'.format(
        html.escape(book["title"]), nav_list(entries))
    items.append(("nav", "nav.xhtml", "application/xhtml+xml", "nav", xhtml_page(book["title"], nav_body, language)))
    items.append(("ncx", "toc.ncx", "application/x-dtbncx+xml", None, ncx(book, identifier, entries)))
    items.append(("style", "style.css", "text/css", None,
                  # Without a font to embed the style sheet names none, so it points at no missing file.
                  (FONT_FACE % fonts.FONT_FILE if font_path else "") + CSS))
    if font_path:
        # The face as a subset holding the book's characters (and the stacks they make).
        text = "".join(data for _, _, media_type, _, data in items if media_type == "application/xhtml+xml")
        items.append(("font", "fonts/" + fonts.FONT_FILE, "font/ttf", None,
                      fonts.face(font_path).subset(set(text) | {fonts.DOTTED_CIRCLE})))

    metadata = ['<dc:identifier id="book-id">{}</dc:identifier>'.format(identifier),
                "<dc:title>{}</dc:title>".format(html.escape(book["title"])),
                "<dc:language>{}</dc:language>".format(html.escape(language)),
                '<meta property="dcterms:modified">{}</meta>'.format(modified)]
    if book.get("author") and trim(book["author"]):
        metadata.append("<dc:creator>{}</dc:creator>".format(html.escape(trim(book["author"]))))
    if book.get("publisher") and trim(book["publisher"]):
        metadata.append("<dc:publisher>{}</dc:publisher>".format(html.escape(trim(book["publisher"]))))
    published = trim(book.get("publishedAt") or "")
    if DATE.match(published):
        metadata.append("<dc:date>{}</dc:date>".format(published))
    if any(item[0] == "cover-image" for item in items):
        metadata.append('<meta name="cover" content="cover-image"/>')

    manifest = []
    for item_id, href, media_type, properties, _ in items:
        extra = ' properties="{}"'.format(properties) if properties else ""
        manifest.append('<item id="{}" href="{}" media-type="{}"{}/>'.format(item_id, html.escape(href), media_type, extra))
    package = ('<?xml version="1.0" encoding="UTF-8"?>\n'
               '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="book-id" '
               'xml:lang="{}">\n<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">\n{}\n</metadata>\n'
               '<manifest>\n{}\n</manifest>\n<spine toc="ncx">\n{}\n</spine>\n</package>\n').format(
                   language, "\n".join(metadata), "\n".join(manifest),
                   "\n".join('<itemref idref="{}"/>'.format(item) for item in spine))

    container = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                 '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">\n'
                 '<rootfiles><rootfile full-path="OEBPS/content.opf" '
                 'media-type="application/oebps-package+xml"/></rootfiles>\n</container>\n')

    with zipfile.ZipFile(path, "w") as archive:
        # The mimetype entry comes first and uncompressed, as readers check its bytes.
        archive.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        archive.writestr("META-INF/container.xml", container, compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr("OEBPS/content.opf", package, compress_type=zipfile.ZIP_DEFLATED)
        for _, href, _, _, data in items:
            archive.writestr("OEBPS/" + href, data, compress_type=zipfile.ZIP_DEFLATED)
