"""The recognised lines of a page as the exports read them from a job's record.

A page's "lines" is the list the recognition stored: objects with a "text", usually a "bbox" in page
image pixels, and an id, a kind and a level. Records written by other versions, or edited by hand,
may hold anything there, so every reader here passes over what it cannot use instead of failing.
"""

from white_space import trim

BOX_KEYS = ("x", "y", "w", "h")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def with_text(lines):
    """The elements of lines that are objects whose "text" is a string that is not blank, in
    order; none when lines is no list."""
    if not isinstance(lines, list):
        return []
    return [line for line in lines
            if isinstance(line, dict) and isinstance(line.get("text"), str) and trim(line["text"])]


def boxes(lines):
    """The hidden-layer boxes {x, y, w, h, text} of the lines with text that have a "bbox" key: a
    coordinate that is missing or no number, or a "bbox" that is no object, reads as 0.0; the text
    is kept untrimmed. The back end's page_line_boxes reads a job's lines by the same rule."""
    found = []
    for line in with_text(lines):
        if "bbox" not in line:
            continue
        bbox = line["bbox"] if isinstance(line["bbox"], dict) else {}
        box = {key: float(bbox[key]) if is_number(bbox.get(key)) else 0.0 for key in BOX_KEYS}
        box["text"] = line["text"]
        found.append(box)
    return found
