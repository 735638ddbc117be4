"""Pages that look like real prints, generated at test time, read through both roads.

Worn woodblock pages: tight lines of Uchen inside broken, wavy frames with side panels, in scans
with wide margins, dark edges, specks and a streak of ink at the leaf's edge. Modern book pages: a
title and Sanskrit lines in large type, body text in one or two columns. The figures over many
such pages are printed by bench/recognition_accuracy_bench.py; these pages hold the engine to them.
"""

import sys

import pytest
from PIL import Image, ImageDraw, ImageFont

import tibetan_pages
from conftest import ENGINE_DIR
from test_recognition import check_reply, recognise_pecha

sys.path.insert(0, ENGINE_DIR)
import pages  # noqa: E402
import recognition  # noqa: E402
import tesseract  # noqa: E402
from protocol import EngineError  # noqa: E402

WOODBLOCK_CER = 0.08
BOOK_CER = 0.06


def page_file(image, folder):
    """The page as the JPEG page image that rasterizing writes."""
    path = str(folder / "page")
    image.save(path, format="JPEG", quality=90, dpi=(300, 300))
    return path


def inside(box, frame, slack=4):
    return frame["x"] - slack <= box["x"] and box["x"] + box["w"] <= frame["x"] + frame["w"] + slack \
        and frame["y"] - slack <= box["y"] and box["y"] + box["h"] <= frame["y"] + frame["h"] + slack


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_worn_woodblock_pages_are_read_line_by_line(engine, tmp_path, seed):
    image, truth, text_lines = tibetan_pages.woodblock_page(seed)
    path = page_file(image, tmp_path)
    layout, result = recognise_pecha(engine, path, str(tmp_path / "crops"))
    rate = tibetan_pages.character_error_rate(result["text"], truth)
    print("woodblock page {}: CER {:.2%}".format(seed, rate))
    assert rate <= WOODBLOCK_CER

    # Every printed line is one line of the reply, in order: tight lines are not merged, and no
    # frame rule, scan edge, streak or speck becomes a line of its own.
    main = [line for line in result["lines"] if line["kind"] == "text"]
    assert len(main) == len(text_lines)
    tops = [line["bbox"]["y"] for line in main]
    assert tops == sorted(tops)
    # The frame is found although it fills well under the scan's height, the text lies inside
    # it, and the panel at its left is a margin read first.
    frame = layout["frame"]
    assert frame is not None and frame["h"] < 0.75 * image.height
    assert all(inside(line["bbox"], frame) for line in main)
    assert layout["regions"][0]["kind"] == "margin"


@pytest.mark.parametrize("seed", [1, 2])
def test_large_type_lines_are_read_whole(engine, tmp_path, seed):
    image, truth, headings = tibetan_pages.modern_book_page(seed)
    path = page_file(image, tmp_path)
    result = check_reply(engine.result("ocr.document", {"image": path, "pageIndex": 1}), path)
    rate = tibetan_pages.character_error_rate(result["text"], truth)
    print("book page {}: CER {:.2%}".format(seed, rate))
    assert rate <= BOOK_CER

    # The title in large bold type and every Sanskrit line in large type are one line each,
    # as is every other printed line.
    assert len(result["lines"]) == len(truth.splitlines())
    first = next(line for line in result["lines"] if line["kind"] == "heading")
    assert first["level"] == 1
    assert tibetan_pages.character_error_rate(first["text"], headings[0][0]) <= 0.1


def test_two_column_book_pages_are_read_column_by_column(engine, tmp_path):
    image, truth, headings = tibetan_pages.modern_book_page(1, columns=2)
    path = page_file(image, tmp_path)
    for method in ("ocr.document", "ocr.page"):
        result = check_reply(engine.result(method, {"image": path, "pageIndex": 1}), path)
        rate = tibetan_pages.character_error_rate(result["text"], truth)
        print("{}: CER {:.2%}".format(method, rate))
        assert rate <= BOOK_CER / 2
        lines = result["lines"]
        body = [line for line in lines if line["bbox"]["y"] > 450]
        left = [line["order"] for line in body if line["bbox"]["x"] + line["bbox"]["w"] < image.width / 2]
        right = [line["order"] for line in body if line["bbox"]["x"] > image.width / 2]
        assert left and right and max(left) < min(right)
        assert len(lines) == len(truth.splitlines())


def test_a_streak_of_ink_does_not_fail_the_page(engine, tmp_path):
    """A thin streak standing apart from small type once became a line of its own, blown up
    twentyfold into a crop wider than tesseract takes, and failed the whole page."""
    font = ImageFont.truetype(tibetan_pages.FONT_REGULAR, 26)
    image = Image.new("L", (5000, 600), 255)
    draw = ImageDraw.Draw(image)
    lines = tibetan_pages.wrap(tibetan_pages.running_text(5, 20), font, 4600)[:3]
    for number, line in enumerate(lines):
        draw.text((150, 80 + number * 70), line, font=font, fill=0)
    draw.rectangle([200, 480, 2400, 483], fill=0)
    path = str(tmp_path / "page")
    image.save(path, format="PNG")
    result = check_reply(engine.result("ocr.page", {"image": path, "pageIndex": 1}), path)
    assert tibetan_pages.character_error_rate(result["text"], "\n".join(lines)) <= 0.03
    assert [line["bbox"]["y"] < 400 for line in result["lines"]] == [True] * len(lines)


def test_a_line_that_tesseract_fails_on_is_left_empty(corpus):
    """One line tesseract cannot read does not fail its page; a page whose every line fails
    does fail, with tesseract's error."""
    tasks = recognition._tasks_from_layout(recognition._analyse_image(corpus.pecha_images[0], None))
    broken = len(tasks) // 2
    tasks[broken].source = b"not an image"
    models = tesseract.installation().woodblock_models()
    lines = recognition.recognise(tasks, models)
    assert [line.task for line in lines] == tasks[:broken] + tasks[broken + 1:]
    truth = corpus.pecha[0][1].split("\n")
    text = "\n".join(line.text for line in lines)
    assert min(tibetan_pages.character_error_rate(text, "\n".join(truth[:i] + truth[i + 1:]))
               for i in range(len(truth))) <= 0.03

    for task in tasks:
        task.source = b"not an image"
    with pytest.raises(EngineError) as failure:
        recognition.recognise(tasks, models)
    assert failure.value.code == "OCR_FAILED"
    assert failure.value.message.startswith("tesseract 识别失败：")


@pytest.mark.parametrize("width, height", [(12000, 4), (40000, 60), (300, 3), (200, 900)])
def test_crops_stay_within_what_tesseract_takes(width, height):
    """Crops are scaled towards the height tesseract reads best, but by 0.5 to 3 at most, and
    never beyond the 32767 pixels a side that tesseract takes."""
    image = Image.new("L", (width + 100, height + 100), 255)
    ImageDraw.Draw(image).rectangle([50, 50, 50 + width - 1, 50 + height - 1], fill=0)
    page = pages.Page.prepare(image)
    crop, crop_box, scale = pages.crop_for_ocr(page, pages.Box(50, 50, width, height), height)
    assert max(crop.size) <= 32000
    assert scale <= 3.0 and (scale >= 0.5 or max(crop.size) >= 29000)
    assert crop.size == (int(crop_box.w * scale), int(crop_box.h * scale))
    assert set(crop.getdata()) <= {0, 255}
