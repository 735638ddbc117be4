"""Page counts and page images of PDFs and images given without a file extension."""

import glob
import json
import os
import struct
import time
import zlib

import fitz
import pytest
from PIL import Image, ImageDraw, ImageFont

import tibetan_pages
from conftest import write_pdf


@pytest.fixture(scope="module")
def inputs(corpus, tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs")
    paths = {"pdf": corpus.pecha_pdf, "png": corpus.book_image}
    frames = [image for image, _ in corpus.pecha[:2]]
    paths["tiff"] = str(folder / "scan-frames")
    frames[0].save(paths["tiff"], format="TIFF", save_all=True, append_images=frames[1:])
    paths["encrypted"] = str(folder / "locked")
    write_pdf(paths["encrypted"], [corpus.pecha[0][0]], encryption=fitz.PDF_ENCRYPT_AES_256,
              user_pw="user", owner_pw="owner")
    paths["text"] = str(folder / "notes")
    with open(paths["text"], "w") as file:
        file.write("ཀ་ཁ་ག not a document\n")
    paths["empty"] = str(folder / "empty")
    open(paths["empty"], "wb").close()
    paths["missing"] = str(folder / "missing")
    paths["folder"] = str(folder)
    return paths


@pytest.mark.parametrize("name, pages, kind", [("pdf", 3, "pdf"), ("tiff", 2, "image"),
                                               ("png", 1, "image")])
def test_page_count_from_the_content_not_the_name(engine, inputs, name, pages, kind):
    info = engine.result("rasterize.info", {"input": inputs[name]})
    assert info["pages"] == pages and info["kind"] == kind


@pytest.mark.parametrize("name, code", [
    ("encrypted", "PDF_ENCRYPTED"),
    ("text", "UNSUPPORTED_FORMAT"),
    ("empty", "UNSUPPORTED_FORMAT"),
    ("missing", "FILE_NOT_FOUND"),
    ("folder", "FILE_NOT_FOUND"),
])
def test_unreadable_inputs_are_clear_errors(engine, inputs, name, code):
    for method, extra in (("rasterize.info", {}), ("rasterize", {"outputDir": inputs["folder"] + "/out"})):
        error = engine.error(method, dict(extra, input=inputs[name]))
        assert error["code"] == code


def jpeg_pages(folder):
    return sorted(os.path.basename(path) for path in glob.glob(os.path.join(folder, "page-*.jpg")))


def assert_complete_jpeg(path):
    with open(path, "rb") as file:
        data = file.read()
    assert data[:3] == b"\xff\xd8\xff" and data.rstrip(b"\x00")[-2:] == b"\xff\xd9", path
    with Image.open(path) as image:
        assert image.format == "JPEG"
        image.load()
        return image.size


@pytest.mark.parametrize("name, params, files, size", [
    ("pdf", {}, ["page-001.jpg", "page-002.jpg", "page-003.jpg"], (4200, 1000)),
    ("pdf", {"maxPages": 2, "maxPagePixels": 120000000}, ["page-001.jpg", "page-002.jpg"], (4200, 1000)),
    ("pdf", {"maxPages": 0, "maxPagePixels": 1000000}, ["page-001.jpg", "page-002.jpg", "page-003.jpg"],
     (2049, 487)),
    ("tiff", {"maxPages": None}, ["page-001.jpg", "page-002.jpg"], (4200, 1000)),
    ("png", {}, ["page-001.jpg"], (1748, 2480)),
])
def test_rasterize_writes_real_jpegs_within_the_limits(engine, inputs, tmp_path, name, params, files,
                                                       size):
    output = tmp_path / "pages"
    result = engine.result("rasterize", dict(params, input=inputs[name], outputDir=str(output)))
    assert jpeg_pages(output) == files
    assert result["pages"] == len(files)
    for file in files:
        width, height = assert_complete_jpeg(output / file)
        assert abs(width - size[0]) <= 2 and abs(height - size[1]) <= 2
        if params.get("maxPagePixels"):
            assert width * height <= params["maxPagePixels"]
    assert not [name for name in os.listdir(output) if name.endswith(".tmp")]


@pytest.fixture(scope="module")
def large_pdf(tmp_path_factory):
    """Twenty big pages: slow enough to render that a kill lands in the middle."""
    path = str(tmp_path_factory.mktemp("large") / "large")
    document = fitz.open()
    for number in range(20):
        page = document.new_page(width=1700, height=2400)
        page.draw_rect(fitz.Rect(40, 40, 1660, 2360), color=(0, 0, 0), width=3)
        page.insert_text((100, 200), "page {}".format(number + 1), fontsize=80)
    document.save(path)
    document.close()
    return path


def test_a_kill_mid_render_leaves_no_truncated_page_image(start_engine, large_pdf, tmp_path):
    output = tmp_path / "pages"
    worker = start_engine()
    worker.send_line(json.dumps({"id": 1, "method": "rasterize",
                                 "params": {"input": large_pdf, "outputDir": str(output)}}))
    # Kill the moment a second page name shows up: a page written in place would still be
    # growing then, a page renamed into place is already whole.
    deadline = time.monotonic() + 120
    while len(jpeg_pages(output)) < 2 and time.monotonic() < deadline:
        time.sleep(0.002)
    worker.process.kill()
    worker.process.wait()
    written = jpeg_pages(output)
    assert 2 <= len(written) < 20, "the kill should land while pages are being rendered"
    for name in written:
        assert_complete_jpeg(output / name)

    # A new run over the same folder clears the leftover temporary file and renders every page.
    again = start_engine()
    result = again.result("rasterize", {"input": large_pdf, "outputDir": str(output), "maxPages": 3})
    assert result["pages"] == 3
    assert not [name for name in os.listdir(output) if name.endswith(".tmp")]


def png_header(path, width, height):
    """A PNG file that names its size in its header and holds next to no image data: an engine
    that decoded it before checking the size would fail later, or run out of memory on a real
    image of that size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                   + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("method", ["layout.auto", "ocr.page", "ocr.document", "rasterize"])
def test_an_image_too_large_to_decode_is_refused_before_decoding(engine, tmp_path, method):
    path = str(tmp_path / "scan")
    png_header(path, 20000, 20000)
    params = {"input": path, "outputDir": str(tmp_path / "pages")} if method == "rasterize" \
        else {"image": path, "pageIndex": 1}
    error = engine.error(method, params)
    assert error == {"code": "IMAGE_TOO_LARGE", "message": "图片尺寸过大，无法处理：20000×20000 像素"}
    assert engine.result("rasterize.info", {"input": path})["pages"] == 1
    assert not os.path.exists(tmp_path / "pages") or not os.listdir(tmp_path / "pages")


def test_a_large_jpeg_page_is_decoded_at_the_size_its_analysis_needs(start_engine, tmp_path):
    """A JPEG page image far above the pixel limit is scaled down by its decoder: the engine's
    memory stays small, and boxes are still given in the page image's own pixels."""
    path = str(tmp_path / "scan")
    image = Image.new("L", (10000, 10000), 245)
    font = ImageFont.truetype(tibetan_pages.FONT_REGULAR, 300)
    ImageDraw.Draw(image).text((1000, 4000), tibetan_pages.SENTENCES[2][:24], font=font, fill=20)
    image.save(path, format="JPEG", quality=90)
    del image
    worker = start_engine()
    layout = worker.result("layout.auto", {"image": path, "pageIndex": 1, "maxPagePixels": 2000000})
    with open("/proc/{}/status".format(worker.process.pid)) as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print("engine peak memory: {} MiB".format(peak // 1024))
    # Decoded whole, the grey page alone takes 95 MiB, and the engine holds several copies.
    assert peak < 160 * 1024
    assert layout["dimensions"] == {"width": 10000, "height": 10000}
    boxes = [line["box"] for region in layout["regions"] for block in region["blocks"]
             for line in block["lines"]]
    assert len(boxes) == 1 and 3800 <= boxes[0]["y"] <= 4300 and 1000 <= boxes[0]["x"] <= 1100
