"""Recognition of generated Tibetan pages, measured by character error rate against the known text."""

import copy
import os
import shutil

import pytest
from PIL import Image

import tibetan_pages

MAX_CER = 0.03


def check_reply(result, image_path):
    """The shape that the job runner, the proofreading bench, exports and the HTTP API read."""
    with Image.open(image_path) as image:
        width, height = image.size
    assert result["dimensions"] == {"width": width, "height": height}
    assert isinstance(result["segmentation"], dict) and result["segmentation"]["regions"]
    ids = [line["id"] for line in result["lines"]]
    assert len(ids) == len(set(ids)) and all(isinstance(line_id, str) for line_id in ids)
    for line in result["lines"]:
        assert isinstance(line["text"], str) and line["text"].strip()
        assert line["text"] in result["text"]
        box = line["bbox"]
        assert set(box) == {"x", "y", "w", "h"} and all(isinstance(v, int) for v in box.values())
        assert box["w"] > 0 and box["h"] > 0
        assert 0 <= box["x"] and box["x"] + box["w"] <= width
        assert 0 <= box["y"] and box["y"] + box["h"] <= height
        assert 0.0 <= line["score"] <= 1.0
        assert isinstance(line["tag"], str) and line["kind"] in ("text", "margin", "heading")
    assert isinstance(result["warnings"], list) and all(isinstance(w, str) for w in result["warnings"])
    return result


def recognise_pecha(engine, image, crops):
    layout = engine.result("layout.auto", {"image": image, "outDir": crops, "pageIndex": 1,
                                           "maxPagePixels": 120000000})
    result = engine.result("ocr.page", {"image": image, "cropsDir": crops, "pageIndex": 1,
                                        "layout": layout})
    return layout, check_reply(result, image)


@pytest.mark.parametrize("number", [0, 1, 2])
def test_pecha_pages_are_read_within_three_percent(engine, corpus, tmp_path, number):
    crops = str(tmp_path / "crops")
    layout, result = recognise_pecha(engine, corpus.pecha_images[number], crops)
    truth = corpus.pecha[number][1]
    rate = tibetan_pages.character_error_rate(result["text"], truth)
    print("pecha page {}: CER {:.2%}".format(number + 1, rate))
    assert rate <= MAX_CER

    # The woodblock layout: a margin panel left of the main text, whose six lines run top down.
    kinds = [region["kind"] for region in layout["regions"]]
    assert kinds == ["margin", "text"]
    # The crops stay in the engine's memory: nothing is written for them.
    assert not os.path.exists(crops)
    assert all("cropBox" in line and "crop" not in line for region in layout["regions"]
               for block in region["blocks"] for line in block["lines"])
    main = [line for line in result["lines"] if line["kind"] == "text"]
    margin = [line for line in result["lines"] if line["kind"] == "margin"]
    assert len(main) == 6 and margin
    tops = [line["bbox"]["y"] for line in main]
    assert tops == sorted(tops)
    assert all(a["bbox"]["y"] + a["bbox"]["h"] <= b["bbox"]["y"] + 5 for a, b in zip(main, main[1:]))
    assert max(line["bbox"]["x"] + line["bbox"]["w"] for line in margin) < min(
        line["bbox"]["x"] for line in main)
    assert "crop" not in str(result["segmentation"])


def _tight(seed):
    return tibetan_pages.pecha_page(seed, folio=seed, lines=8)


def _skewed(seed):
    image, truth = tibetan_pages.pecha_page(seed, folio=seed)
    return image.rotate(2.0, expand=True, fillcolor=230, resample=Image.BICUBIC), truth


def _shadowed(seed):
    image, truth = tibetan_pages.pecha_page(seed, folio=seed)
    shade = Image.linear_gradient("L").rotate(90).resize(image.size)
    return Image.composite(image, image.point(lambda value: int(value * 0.55)), shade), truth


@pytest.mark.parametrize("make", [_tight, _skewed, _shadowed], ids=["touching-lines", "skewed",
                                                                   "uneven-light"])
def test_harder_pecha_pages_are_read_within_three_percent(engine, tmp_path, make):
    image, truth = make(7)
    path = str(tmp_path / "page")
    image.save(path, format="JPEG", quality=92, dpi=(300, 300))
    result = check_reply(engine.result("ocr.page", {"image": path, "pageIndex": 1}), path)
    rate = tibetan_pages.character_error_rate(result["text"], truth)
    print("{}: CER {:.2%}".format(make.__name__, rate))
    assert rate <= MAX_CER


@pytest.mark.parametrize("number", [0, 1, 2], ids=["one-column", "one-column-2", "two-columns"])
def test_book_pages_are_read_with_their_headings(engine, corpus, number):
    """Headings in order with their levels; two columns read left column first."""
    image = corpus.book_images[number]
    result = check_reply(engine.result("ocr.document", {"image": image, "pageIndex": number + 1}),
                         image)
    _, truth, headings = corpus.books[number]
    rate = tibetan_pages.character_error_rate(result["text"], truth)
    print("book page {}: CER {:.2%}".format(number + 1, rate))
    assert rate <= MAX_CER

    found = [line for line in result["lines"] if line["kind"] == "heading"]
    assert [line["level"] for line in found] == [level for _, level in headings]
    for line, (text, _) in zip(found, headings):
        assert line["tag"] == "heading"
        assert tibetan_pages.character_error_rate(line["text"], text) <= 0.1
    assert all("level" not in line for line in result["lines"] if line["kind"] != "heading")


def test_an_image_without_extension_is_read_without_crops_folder(engine, corpus):
    """The HTTP image route: layout.auto and ocr.page with only image, pageIndex and layout."""
    layout = engine.result("layout.auto", {"image": corpus.book_image, "pageIndex": 1})
    assert all("crop" not in line for region in layout["regions"] for block in region["blocks"]
               for line in block["lines"])
    result = engine.result("ocr.page", {"image": corpus.book_image, "pageIndex": 1, "layout": layout})
    check_reply(result, corpus.book_image)
    assert tibetan_pages.character_error_rate(result["text"], corpus.books[0][1]) <= MAX_CER


def _point_crops_elsewhere(layout, how, crops, elsewhere, other_page):
    """The layout with a "crop" path on every line, to an image of another page."""
    layout = copy.deepcopy(layout)
    os.makedirs(crops, exist_ok=True)
    os.makedirs(elsewhere, exist_ok=True)
    lines = [line for region in layout["regions"] for block in region["blocks"]
             for line in block["lines"]]
    for index, line in enumerate(lines):
        target = os.path.join(elsewhere, "other-{}.png".format(index))
        shutil.copyfile(other_page, target)
        if how == "outside":
            line["crop"] = target
        elif how == "dot-dot":
            line["crop"] = os.path.join(crops, "..", os.path.basename(elsewhere),
                                        os.path.basename(target))
        elif how == "symlink":
            link = os.path.join(crops, "link-{}.png".format(index))
            os.symlink(target, link)
            line["crop"] = link
    return layout


@pytest.mark.parametrize("how", ["outside", "dot-dot", "symlink"])
def test_crop_paths_named_in_a_layout_are_never_read(engine, corpus, tmp_path, how):
    page, other = corpus.pecha_images[0], corpus.pecha_images[1]
    crops, elsewhere = str(tmp_path / "crops"), str(tmp_path / "other")
    layout = engine.result("layout.auto", {"image": page, "outDir": crops, "pageIndex": 1})
    forged = _point_crops_elsewhere(layout, how, crops, elsewhere, other)
    result = engine.result("ocr.page", {"image": page, "cropsDir": crops, "pageIndex": 1,
                                        "layout": forged})
    assert tibetan_pages.character_error_rate(result["text"], corpus.pecha[0][1]) <= MAX_CER


@pytest.mark.parametrize("layout", [None, "text", {"regions": 5}, {"engine": "kelpa-layout"}, "other-page"])
def test_a_layout_that_does_not_fit_is_replaced_by_a_fresh_one(engine, corpus, tmp_path, layout):
    if layout == "other-page":
        layout = engine.result("layout.auto", {"image": corpus.pecha_images[0], "pageIndex": 1})
    result = engine.result("ocr.page", {"image": corpus.book_images[1], "pageIndex": 1,
                                        "layout": layout, "cropsDir": str(tmp_path)})
    check_reply(result, corpus.book_images[1])
    assert tibetan_pages.character_error_rate(result["text"], corpus.books[1][1]) <= MAX_CER


def test_a_layout_whose_crops_the_engine_no_longer_holds_is_cut_again(engine, start_engine, corpus,
                                                                     tmp_path):
    """The engine was restarted between layout.auto and ocr.page: the page is analysed afresh."""
    crops = str(tmp_path / "crops")
    layout = engine.result("layout.auto", {"image": corpus.pecha_images[2], "outDir": crops})
    restarted = start_engine()
    result = restarted.result("ocr.page", {"image": corpus.pecha_images[2], "cropsDir": crops,
                                           "layout": layout})
    assert tibetan_pages.character_error_rate(result["text"], corpus.pecha[2][1]) <= MAX_CER
    assert result["segmentation"]["regions"] == \
        engine.result("ocr.page", {"image": corpus.pecha_images[2], "layout": layout})["segmentation"]["regions"]


@pytest.mark.parametrize("method", ["layout.auto", "ocr.page", "ocr.document"])
def test_a_missing_page_image_is_a_clear_error(engine, tmp_path, method):
    error = engine.error(method, {"image": str(tmp_path / "page-009.jpg"), "pageIndex": 9})
    assert error["code"] == "FILE_NOT_FOUND" and "page-009.jpg" in error["message"]


@pytest.mark.parametrize("size", [(1200, 1600), (1, 1), (1, 400), (2, 2), (2, 5000), (400, 1), (3, 3)])
def test_a_blank_page_has_no_lines(engine, tmp_path, size):
    blank = str(tmp_path / "blank")
    Image.new("L", size, 245).save(blank, format="PNG")
    layout = engine.result("layout.auto", {"image": blank, "pageIndex": 1})
    assert layout["regions"] == []
    for method in ("ocr.document", "ocr.page"):
        result = engine.result(method, {"image": blank, "pageIndex": 1})
        assert result["lines"] == [] and result["text"] == ""
        assert result["dimensions"] == {"width": size[0], "height": size[1]}


@pytest.mark.parametrize("first_scores, read_again", [
    ([0.9, 0.8], False),   # bod is sure: its reading stays
    ([0.3], False),        # exactly at the bar counts as sure
    ([0.1, 0.2], True),    # a worn line bod is unsure of goes to the woodblock model
    ([0.5, 0.0], True),    # the mean decides, not the best word
    ([], True),            # bod read nothing
])
def test_a_line_is_read_again_with_the_second_model_only_when_the_first_is_unsure(monkeypatch, first_scores,
                                                                               read_again):
    from conftest import ENGINE_DIR

    monkeypatch.syspath_prepend(ENGINE_DIR)
    import recognition

    calls = []

    def read_line(task, model):
        calls.append(model)
        scores = first_scores if model == "bod" else [0.5]
        return [recognition.RecognisedLine(task, model, None, score, 1.0) for score in scores]

    monkeypatch.setattr(recognition, "_read_line", read_line)
    task = recognition.LineTask.__new__(recognition.LineTask)
    task.kind = "text"
    lines = recognition._recognise_line(task, ["bod", "bod_woodblock"])
    assert calls == (["bod", "bod_woodblock"] if read_again else ["bod"])
    assert {line.text for line in lines} == ({"bod_woodblock"} if read_again else {"bod"} if first_scores else set())
    # With one model nothing is read twice, however unsure.
    calls.clear()
    recognition._recognise_line(task, ["bod"])
    assert calls == ["bod"]
