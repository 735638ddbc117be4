"""A book's content as the ebook writers read it: pages numbered across the book, the outline,
and the HTML of the reflowed text.

The page's "text" is what the user proofread, so it is the body of every reflowed edition; the
recognised blocks only tell which of its paragraphs are headings (a paragraph whose text equals a
heading block's text on the same page).
"""

import html

from white_space import trim

MAX_OUTLINE = 200


def book_pages(book):
    """Every page of every file in book order: {number, file, index, text, lines, blocks, image}."""
    pages, number = [], 0
    for file in book["files"]:
        for page in file["pages"]:
            number += 1
            pages.append(dict(page, number=number, file=file))
    return pages


def outline_level(value):
    """A heading's or an outline entry's level: a whole number from 1, else 1."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 1


def heading_blocks(blocks):
    """{trimmed text: level} of the page's heading blocks."""
    headings = {}
    if not isinstance(blocks, list):
        return headings
    for block in blocks:
        if not isinstance(block, dict) or block.get("kind") != "heading":
            continue
        text = block.get("text")
        if not isinstance(text, str) or not trim(text):
            continue
        headings.setdefault(trim(text), outline_level(block.get("level")))
    return headings


def outline(book):
    """The edited table of contents when the book has one; otherwise each file's name (for a book
    of several files) and the heading blocks of its pages, at most 200 entries."""
    if book["toc"] is not None:
        return book["toc"][:MAX_OUTLINE]
    entries, several = [], len(book["files"]) > 1
    number = 0
    for file in book["files"]:
        if several and file["pages"]:
            entries.append({"title": file["name"], "level": 1, "pageNumber": number + 1})
        for page in file["pages"]:
            number += 1
            for text, level in heading_blocks(page["blocks"]).items():
                entries.append({"title": text, "level": level + (1 if several else 0), "pageNumber": number})
    return entries[:MAX_OUTLINE]


def outline_starts(book):
    """{page number: [titles]}: the trimmed titles of the outline's entries (blank ones left out)
    on each page, in the order given."""
    starts = {}
    for entry in outline(book):
        title = trim(entry.get("title") or "")
        if isinstance(entry.get("pageNumber"), int) and title:
            starts.setdefault(entry["pageNumber"], []).append(title)
    return starts


def titles_in_force(starts, page_count):
    """The outline's title in force on every page: {page number: title} for the pages 1 to
    page_count that an entry stands at or before. An entry is in force from its page until the
    page of the next one; of entries on one page, the last given (the narrowest) wins."""
    titles, current = {}, None
    for number in range(1, page_count + 1):
        if number in starts:
            current = starts[number][-1]
        if current is not None:
            titles[number] = current
    return titles


def page_anchor(number):
    return "page-{}".format(number)


def paragraphs(text):
    """The page text's paragraphs (split at blank lines), each a list of its non-blank lines."""
    result, current = [], []
    for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        if trim(line):
            current.append(trim(line))
        elif current:
            result.append(current)
            current = []
    if current:
        result.append(current)
    return result


def paragraphs_html(text, headings, shift=0, xhtml=False, escape=html.escape):
    """<p> per paragraph with <br> between its lines; a paragraph equal to a heading block is <hN>.
    escape turns a piece of text into markup (the PDF layout marks each script's runs)."""
    out = []
    line_break = "<br/>" if xhtml else "<br>"
    for lines in paragraphs(text):
        joined = " ".join(lines)
        level = headings.get(joined) if isinstance(headings, dict) else None
        if level is not None:
            tag = "h{}".format(min(level + 1 + shift, 6))
            out.append("<{0}>{1}</{0}>".format(tag, escape(joined)))
        else:
            out.append("<p>{}</p>".format(line_break.join(escape(line) for line in lines)))
    return "\n".join(out)


def title_page_html(book, xhtml=False, escape=html.escape):
    parts = ["<h1>{}</h1>".format(escape(book["title"]))]
    for key in ("author", "publisher", "publishedAt"):
        if book.get(key) and trim(book[key]):
            parts.append('<p class="meta">{}</p>'.format(escape(trim(book[key]))))
    return "\n".join(parts)


def file_html(file, first_number, several, xhtml=False, escape=html.escape, titles=None, heading=None):
    """One file's pages; every page starts with an anchor that the outline points to. With
    `titles` (titles_in_force) a page's mark names the section it lies in and its page number in
    the book; `heading` replaces the file's name at the head of a book of several files."""
    parts = []
    if several:
        parts.append("<h2>{}</h2>".format(escape(heading or file["name"])))
    number = first_number
    for page in file["pages"]:
        parts.append('<div id="{}">'.format(page_anchor(number)))
        title = (titles or {}).get(number)
        if title:
            mark = "{} · {}".format(title, number)
        else:
            mark = "{} · {}".format(file["name"], page["index"]) if several else str(page["index"])
        parts.append('<p class="page-mark">{}</p>'.format(escape(mark)))
        parts.append(paragraphs_html(page["text"], heading_blocks(page["blocks"]), 1 if several else 0, xhtml,
                                     escape))
        parts.append("</div>")
        number += 1
    return "\n".join(parts)


def book_html(book, escape=html.escape):
    several = len(book["files"]) > 1
    parts = []
    number = 1
    for file in book["files"]:
        parts.append(file_html(file, number, several, escape=escape))
        number += len(file["pages"])
    return "\n".join(parts)
