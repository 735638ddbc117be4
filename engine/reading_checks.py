"""Checks of a page's reading: the warnings a reply carries when a page was read suspiciously.

A page can come back with far less text than its lines hold (lines joined into one box that
tesseract reads as a sign or two, a faint print read as nothing) or with text that tesseract itself
scored low on almost every line. Neither is an error: the page is answered, and its "warnings"
name what to look at, in the system's own words, so that the proofreader turns to it first.

How much text a page should hold is measured on the page: the lines found, each as wide as its
ink and as many lines tall as its height holds of the region's line pitch (a box over three
printed lines counts three times), at about CHARACTERS_PER_PITCH characters (letters, vowel signs,
tshegs) for every pitch of width. Woodblock pages and book pages alike hold about that many.
"""

SHORT_TEXT = "识别出的文字远少于页面上的文字行所容纳的，可能有整行漏读或被并成一行，请对照原图核对"
LOW_SCORES = "多数文字行的识别可信度很低，请对照原图逐行核对"

CHARACTERS_PER_PITCH = 4
# A page whose text is under this share of what its lines hold was read short.
SHORT_SHARE = 0.3
# Pages whose lines hold fewer characters than this are too small to judge.
FEWEST = 20
# Tesseract's line scores (0 to 1), weighed by each line's characters: below this, most of the
# page was a guess.
LOW_SCORE = 0.3


def _characters(text):
    return sum(1 for char in text if not char.isspace())


def _positive(value):
    return not isinstance(value, bool) and isinstance(value, (int, float)) and value > 0


def expected_characters(segmentation):
    """About how many characters the text lines of a layout description hold (margin panels
    left out)."""
    total = 0.0
    for region in segmentation.get("regions", []):
        if region.get("kind") != "text":
            continue
        pitch = region.get("pitch") if _positive(region.get("pitch")) else None
        for block in region.get("blocks", []):
            for line in block.get("lines", []):
                box = line.get("straightBox")
                if not isinstance(box, dict) or not _positive(box.get("w")) \
                        or not _positive(box.get("h")):
                    continue
                step = pitch or box["h"]
                printed = max(1, round(box["h"] / pitch)) if pitch else 1
                total += printed * box["w"] / step * CHARACTERS_PER_PITCH
    return total


def page_warnings(segmentation, lines):
    """The warnings of a page read into lines (RecognisedLine) with the layout described by
    segmentation: a list of fixed texts, empty for a page read as expected."""
    warnings = []
    read = [line for line in lines if line.kind != "margin"]
    characters = sum(_characters(line.text) for line in read)
    expected = expected_characters(segmentation)
    if expected >= FEWEST and characters < SHORT_SHARE * expected:
        warnings.append(SHORT_TEXT)
    if characters >= FEWEST:
        score = sum(line.score * _characters(line.text) for line in read) / characters
        if score < LOW_SCORE:
            warnings.append(LOW_SCORES)
    return warnings
