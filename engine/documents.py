"""Input documents: telling PDFs from images, counting pages, rendering page images.

The application copies every input under the fixed name "original", without an extension, so the
type is read from the file's first bytes. Page images are written as page-001.jpg onward; each is
written to a hidden temporary file in the same folder, synced and renamed, so that an engine killed
in the middle of a page never leaves a truncated page image behind.
"""

import glob
import math
import os

import fitz
from PIL import Image, ImageOps

import ahead
import params as read
from protocol import (DOCUMENT_UNREADABLE, FILE_NOT_FOUND, IMAGE_TOO_LARGE, PDF_ENCRYPTED,
                      UNSUPPORTED_FORMAT, WRITE_FAILED, EngineError)

RENDER_DPI = 300
DEFAULT_MAX_PAGE_PIXELS = 120_000_000
JPEG_QUALITY = 90
JPEG_MAX_SIDE = 65_000
# Pillow's own guard is set high, so that large scans still open; what decoding may take is
# bounded by bound_decoding below, before any pixel is decoded.
Image.MAX_IMAGE_PIXELS = 1_000_000_000
# No image is decoded to more pixels than this (a grey page of this size takes 150 MB, in colour
# three times that): a JPEG above it is decoded at a half, a quarter or an eighth of its size,
# any other image above it is refused.
MAX_DECODE_PIXELS = 150_000_000


def page_file_name(number):
    return "page-{:03}.jpg".format(number)


def detect_kind(path):
    """Answers "pdf" or "image" from the file's first bytes."""
    try:
        with open(path, "rb") as file:
            head = file.read(1024)
    except FileNotFoundError:
        raise EngineError(FILE_NOT_FOUND, "文件不存在：{}".format(path))
    except IsADirectoryError:
        raise EngineError(FILE_NOT_FOUND, "文件不存在：{}".format(path))
    except OSError as error:
        raise EngineError(DOCUMENT_UNREADABLE, "无法读取文件：{}".format(error.strerror or error))
    if not head:
        raise EngineError(UNSUPPORTED_FORMAT, "文件为空：{}".format(path))
    # A PDF header may follow a little junk; readers accept it within the first kilobyte.
    return "pdf" if b"%PDF-" in head else "image"


def open_pdf(path):
    try:
        document = fitz.open(path, filetype="pdf")
    except Exception as error:
        raise EngineError(DOCUMENT_UNREADABLE, "无法读取 PDF：{}".format(error))
    if document.needs_pass:
        document.close()
        raise EngineError(PDF_ENCRYPTED, "PDF 文件已加密，需要密码才能打开，请先解除加密再识别")
    if document.page_count < 1:
        document.close()
        raise EngineError(DOCUMENT_UNREADABLE, "PDF 文件没有页面")
    return document


def open_image(path):
    try:
        return Image.open(path)
    except Image.DecompressionBombError:
        raise EngineError(IMAGE_TOO_LARGE, "图片尺寸过大，无法处理")
    except (Image.UnidentifiedImageError, SyntaxError, ValueError):
        raise EngineError(UNSUPPORTED_FORMAT, "不支持的文件格式：只能识别 PDF 或常见图片格式")
    except OSError as error:
        raise EngineError(DOCUMENT_UNREADABLE, "无法读取图片：{}".format(error))


def bound_decoding(image, max_pixels=None, mode=None):
    """Sets up an opened, not yet decoded image so that decoding it takes at most about
    max_pixels pixels where its format allows (a JPEG's decoder scales down by 2, 4 or 8; mode
    "L" has it decode straight to grey), and never more than MAX_DECODE_PIXELS; a larger image
    is refused with IMAGE_TOO_LARGE. Answers the size the image will have once decoded."""
    width, height = image.size
    limit = min(max_pixels or MAX_DECODE_PIXELS, MAX_DECODE_PIXELS)
    if width * height > limit and image.format == "JPEG" and getattr(image, "tile", None):
        divisor = next((d for d in (2, 4, 8) if math.ceil(width / d) * math.ceil(height / d) <= limit), 8)
        image.draft(mode, (math.ceil(width / divisor), math.ceil(height / divisor)))
    decoded_width, decoded_height = image.size
    if decoded_width * decoded_height > MAX_DECODE_PIXELS:
        raise EngineError(IMAGE_TOO_LARGE, "图片尺寸过大，无法处理：{}×{} 像素".format(width, height))
    return image.size


def frame_count(image):
    return max(int(getattr(image, "n_frames", 1) or 1), 1)


def rasterize_info(params):
    path = read.required_path(params, "input")
    kind = detect_kind(path)
    if kind == "pdf":
        document = open_pdf(path)
        pages = document.page_count
        document.close()
        if pages > 1:
            ahead.warm(pages)  # a job of several pages is on its way: the workers get ready meanwhile
        return {"pages": pages, "kind": "pdf"}
    with open_image(path) as image:
        return {"pages": frame_count(image), "kind": "image", "format": image.format or ""}


def to_rgb(image):
    """A page image in RGB; transparency is laid on white paper."""
    if image.mode in ("RGBA", "LA", "PA") or (image.mode == "P" and "transparency" in image.info):
        rgba = image.convert("RGBA")
        paper = Image.new("RGB", rgba.size, (255, 255, 255))
        paper.paste(rgba, mask=rgba.getchannel("A"))
        return paper
    if image.mode in ("I;16", "I;16B", "I;16L", "I"):
        return image.point(lambda value: value / 256).convert("L").convert("RGB")
    return image.convert("RGB")


def fit_pixels(image, max_pixels):
    """Scales an image down so that it holds at most max_pixels pixels and fits a JPEG."""
    width, height = image.size
    factor = 1.0
    if max_pixels and width * height > max_pixels:
        factor = math.sqrt(max_pixels / (width * height))
    factor = min(factor, JPEG_MAX_SIDE / max(width, height))
    if factor >= 1.0:
        return image
    size = (max(1, int(width * factor)), max(1, int(height * factor)))
    return image.resize(size, Image.LANCZOS)


def write_jpeg(image, path, dpi=None):
    """Writes a JPEG through a temporary file in the same folder, synced, then renamed into place."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, ".{}.{}.tmp".format(name, os.getpid()))
    try:
        with open(temporary, "wb") as file:
            options = {"quality": JPEG_QUALITY}
            if dpi:
                options["dpi"] = (dpi, dpi)
            image.save(file, "JPEG", **options)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except OSError as error:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise EngineError(WRITE_FAILED, "无法写入页面图片：{}".format(error.strerror or error))


def _prepare_folder(folder):
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise EngineError(WRITE_FAILED, "无法创建页面目录：{}".format(error.strerror or error))
    # Temporary files of an earlier run that was killed mid-page.
    for leftover in glob.glob(os.path.join(glob.escape(folder), ".page-*.tmp")):
        try:
            os.remove(leftover)
        except OSError:
            pass


def render_pdf_page(path, folder, number, max_pixels):
    """Renders page number of the PDF at path into folder; answers (file name, None), or (None,
    the error) when the page cannot be read. Runs in a worker process when there are several."""
    document = open_pdf(path)
    try:
        page = document[number - 1]
        rect = page.rect
        zoom = RENDER_DPI / 72
        area = max(rect.width * rect.height, 1.0)
        if area * zoom * zoom > max_pixels:
            zoom = math.sqrt(max_pixels / area)
        pixmap = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), alpha=False,
                                 colorspace=fitz.csRGB)
        image = Image.frombytes("RGB", (pixmap.width, pixmap.height), pixmap.samples)
        del pixmap
    except Exception as error:  # one unreadable page does not stop the others
        return None, str(error)
    finally:
        document.close()
        # MuPDF keeps what it decoded (up to 256 MB) for pages to come; this process may never
        # render another page of this document, and works on other pages meanwhile.
        fitz.TOOLS.store_shrink(100)
    name = page_file_name(number)
    write_jpeg(fit_pixels(image, max_pixels), os.path.join(folder, name), dpi=round(zoom * 72))
    return name, None


def _render_pdf(path, folder, max_pixels, max_pages):
    document = open_pdf(path)
    total = document.page_count
    document.close()
    count = min(total, max_pages) if max_pages else total
    rendered = ahead.map_pages(render_pdf_page, [(path, folder, number, max_pixels)
                                                 for number in range(1, count + 1)])
    written, failed = [], []
    for number, (name, error) in enumerate(rendered, 1):
        if name is None:
            failed.append({"page": number, "error": error})
        else:
            written.append(name)
    return total, written, failed


def _render_image(path, folder, max_pixels, max_pages):
    with open_image(path) as source:
        total = frame_count(source)
        count = min(total, max_pages) if max_pages else total
        written, failed = [], []
        dpi = source.info.get("dpi")
        dpi = round(dpi[0]) if dpi and dpi[0] and dpi[0] > 1 else None
        for number in range(1, count + 1):
            try:
                source.seek(number - 1)
                bound_decoding(source, max_pixels)
                frame = ImageOps.exif_transpose(source) if total == 1 else source
                image = to_rgb(frame)
            except EngineError as error:
                if total == 1:
                    raise
                failed.append({"page": number, "error": error.message})
                continue
            except Exception as error:
                failed.append({"page": number, "error": str(error)})
                continue
            name = page_file_name(number)
            write_jpeg(fit_pixels(image, max_pixels), os.path.join(folder, name), dpi=dpi)
            written.append(name)
        return total, written, failed


def rasterize(params):
    path = read.required_path(params, "input")
    folder = read.required_path(params, "outputDir")
    max_pixels = read.optional_int(params, "maxPagePixels", 1) or DEFAULT_MAX_PAGE_PIXELS
    max_pages = read.optional_limit(params, "maxPages")
    kind = detect_kind(path)
    _prepare_folder(folder)
    render = _render_pdf if kind == "pdf" else _render_image
    total, written, failed = render(path, folder, max_pixels, max_pages)
    if not written and failed:
        raise EngineError(DOCUMENT_UNREADABLE, "无法渲染任何页面：{}".format(failed[0]["error"]))
    return {"pages": len(written), "total": total, "kind": kind, "outputDir": folder,
            "files": written, "failed": failed}
