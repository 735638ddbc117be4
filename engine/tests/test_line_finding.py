"""Line finding on pages that show what real scans do to it: thick head strokes at a tight pitch,
a single column whose lines end raggedly, a leaf scanned without its frame against the image's
edges; and the warnings a reply carries when a page was read suspiciously.

Each generated page shows one fault that real prints showed; the figures on real scans are
printed by bench/real_pages_bench.py.
"""

import statistics
import sys

import pytest
from PIL import Image, ImageDraw

import tibetan_pages
from conftest import ENGINE_DIR
from test_prints import page_file
from test_recognition import check_reply, recognise_pecha

sys.path.insert(0, ENGINE_DIR)
import reading_checks  # noqa: E402
from pages import geometry, lines  # noqa: E402


def text_lines(result):
    return [line for line in result["lines"] if line["kind"] != "margin"]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_thick_head_strokes_at_a_tight_pitch_are_one_line_each(engine, tmp_path, seed):
    """Heavy ink made the head strokes so thick, and the rows between the lines so dense, that
    every next line was taken for the lower part of the one above: pages came back as one or
    two boxes read as a few signs."""
    image, truth = tibetan_pages.heavy_page(seed)
    path = page_file(image, tmp_path)
    layout, result = recognise_pecha(engine, path, str(tmp_path / "crops"))
    found = text_lines(result)
    assert len(found) == len(truth.splitlines())
    tops = [line["bbox"]["y"] for line in found]
    assert tops == sorted(tops)
    # The pitch measured on the page is the one the lines were set at, and no box holds two.
    pitch = int(40 * 1.1)
    assert [region["pitch"] for region in layout["regions"]] == [pytest.approx(pitch, abs=3)]
    assert max(line["bbox"]["h"] for line in found) < 1.8 * pitch
    assert tibetan_pages.character_error_rate(result["text"], truth) <= 0.3


@pytest.mark.parametrize("seed", [1, 2])
def test_a_single_column_with_ragged_line_ends_stays_one_column(engine, tmp_path, seed):
    """Two lines whose second phrase stands after a wide space were cut at the blank stretch
    down the middle of the page, and their ends read after the page as a column of their own."""
    image, truth = tibetan_pages.ragged_page(seed)
    path = page_file(image, tmp_path)
    for method in ("ocr.document", "ocr.page"):
        result = check_reply(engine.result(method, {"image": path, "pageIndex": 1}), path)
        assert len(result["segmentation"]["regions"]) == 1
        assert [line["kind"] for line in result["lines"]].count("margin") == 0
        # Every printed line is one line of the reply, its phrases in their order.
        assert len(result["lines"]) == len(truth.splitlines())
        assert tibetan_pages.character_error_rate(result["text"], truth) <= 0.06


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_leaf_without_its_frame_gives_no_line_from_the_image_edges(engine, tmp_path, seed):
    """Without a frame the text block is still found: the backing's dark strip at the image's
    top, the shadow down its side and the dust beyond the text make no line and no margin."""
    image, truth = tibetan_pages.bare_edge_page(seed)
    path = page_file(image, tmp_path)
    layout, result = recognise_pecha(engine, path, str(tmp_path / "crops"))
    assert layout["frame"] is None
    assert [line["kind"] for line in result["lines"]] == ["text"] * len(truth.splitlines())
    for line in result["lines"]:
        box = line["bbox"]
        assert box["x"] > 100 and box["y"] > 40 and box["x"] + box["w"] < image.width - 100
    assert tibetan_pages.character_error_rate(result["text"], truth) <= 0.08


def test_touching_lines_are_cut_along_the_path_of_least_ink():
    """A subjoined letter hanging from the upper line touches, by a thin joint, the vowel sign
    rising from the lower one. The row with the least ink between the lines lies higher up (other
    signs crowd the rows of the joint), and a cut along it gave the lower half of the stack to
    the lower line; the path of least ink passes through the joint."""
    image = Image.new("L", (300, 120), 255)
    draw = ImageDraw.Draw(image)
    draw.rectangle([20, 20, 280, 29], fill=0)    # the upper line's core
    draw.rectangle([20, 80, 280, 89], fill=0)    # the lower line's core
    draw.rectangle([100, 30, 105, 60], fill=0)   # a stack of the upper line
    draw.line([(105, 60), (108, 62)], fill=0)    # the joint
    draw.rectangle([108, 62, 113, 79], fill=0)   # a vowel sign of the lower line
    draw.rectangle([200, 55, 209, 65], fill=0)   # a loose sign beside them
    found = lines.separate_lines(image, geometry.Box(0, 0, 300, 120), [(20, 30), (80, 90)])
    upper, lower = found
    assert upper.box.bottom >= 60    # the whole stack stays with its line
    assert lower.box.y >= 60         # the lower line's box does not reach up its stack
    assert not any(y < 60 and 100 <= start < 106 for y, start, _ in lower.foreign)


def _profile(pitch, count, heads_only=False):
    """The row ink of count lines pitch rows apart: head strokes, letter bodies, and (unless
    heads_only) feet; the rows of head strokes of each line."""
    rows, heads = [], []
    for number in range(count):
        heads.append(len(rows) + 2)
        feet = [120] * (pitch // 4 if not heads_only else 0)
        line = [40, 40, 900, 900, 900] + [300] * (pitch // 3) + feet
        rows += (line + [20] * pitch)[:pitch]
    return rows, heads


@pytest.mark.parametrize("pitch, count, expected", [
    (46, 8, 46),     # tightly set woodblock lines
    (96, 12, 96),    # book lines with space between them
    (46, 2, None),   # two lines show no rhythm
])
def test_the_line_pitch_is_measured_on_the_page(pitch, count, expected):
    rows, heads = _profile(pitch, count)
    found = lines.line_pitch(rows, heads)
    assert found == expected if expected is None else found == pytest.approx(expected, abs=2)


def test_the_line_pitch_is_the_one_the_head_strokes_keep():
    """Lines joined in pairs show head strokes two pitches apart (a step of two pitches agrees
    with the pitch); a page of blank rows and specks has no pitch."""
    rows, heads = _profile(46, 8)
    assert lines.line_pitch(rows, heads[::2]) == pytest.approx(46, abs=2)
    assert lines.line_pitch([0] * 200 + [30, 30] + [0] * 200, [200, 300, 350]) is None


class _Line:
    def __init__(self, text, score, kind="text"):
        self.text, self.score, self.kind = text, score, kind


def _layout(line_boxes, pitch):
    return {"regions": [{"kind": "text", "pitch": pitch, "blocks": [
        {"lines": [{"straightBox": {"x": 0, "y": 0, "w": w, "h": h}} for w, h in line_boxes]}]}]}


@pytest.mark.parametrize("case, line_boxes, pitch, read, warned", [
    ("eight lines read", [(1600, 60)] * 8, 46, [("ཀ" * 140, 0.6)] * 8, []),
    ("eight lines joined into one box read as a sign", [(1600, 380)], 46, [("ཀ", 0.6)],
     [reading_checks.SHORT_TEXT]),
    ("lines read as a tenth of their text", [(1600, 60)] * 8, 46, [("ཀ" * 14, 0.6)] * 8,
     [reading_checks.SHORT_TEXT]),
    ("every line scored low", [(1600, 60)] * 8, 46, [("ཀ" * 140, 0.1)] * 8,
     [reading_checks.LOW_SCORES]),
    ("short and low", [(1600, 60)] * 8, 46, [("ཀ" * 20, 0.05)] * 8,
     [reading_checks.SHORT_TEXT, reading_checks.LOW_SCORES]),
    ("a page of one small sign", [(30, 30)], None, [("༡", 0.2)], []),
    ("a margin read short is no warning", [], 46, [("ཀ", 0.9, "margin")], []),
    ("no pitch: each box is one line", [(800, 60)] * 2, None, [("ཀ" * 55, 0.7)] * 2, []),
])
def test_a_page_read_suspiciously_carries_warnings(case, line_boxes, pitch, read, warned):
    found = reading_checks.page_warnings(_layout(line_boxes, pitch), [_Line(*line) for line in read])
    assert found == warned


def test_every_reply_names_its_warnings(engine, corpus):
    result = engine.result("ocr.page", {"image": corpus.pecha_images[0], "pageIndex": 1})
    assert result["warnings"] == []
    assert all(isinstance(region["pitch"], (int, type(None)))
               for region in result["segmentation"]["regions"])
    heights = [line["bbox"]["h"] for line in text_lines(result)]
    assert statistics.median(heights) > 0
