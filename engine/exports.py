"""export.text, export.pdf and export.book: a finished job, or a book of jobs, as a file.

export.text answers the file as text ({"content": ...}) and the application writes it; export.pdf
and export.book write their file themselves at "output", through a temporary file in the same
folder that is renamed into place, so that a failed export never leaves half a file behind.

    export.text  {format: txt|txtPlain|md|jsonl|csv, name, pages: [{index, text, lines}]}
    export.pdf   {images: [path], texts: [text], boxes: [[{x, y, w, h, text}]], output}
    export.book  {format: epub|pdfLayered|pdf-layered|pdfReflow|pdf-reflow, title, author,
                  publisher, publishedAt, language, toc, cover, files: [file item], output}
"""

import csv
import io
import json
import os
import secrets

import book_content
import params as read
import recognised_lines
from protocol import (DEPENDENCY_MISSING, INVALID_PARAMS, UNSUPPORTED_FORMAT, WRITE_FAILED, EngineError,
                      invalid_params)
from recognised_lines import BOX_KEYS, is_number
from white_space import trim

# Python packages the file exports need, named as the user installs them.
PACKAGE_NAMES = {"fontTools": "fontTools（python3-fonttools）"}

TEXT_FORMATS = ("txt", "txtPlain", "md", "jsonl", "csv")
BOOK_FORMATS = {
    "epub": "epub",
    "pdfLayered": "layered",
    "pdf-layered": "layered",
    "pdfReflow": "reflow",
    "pdf-reflow": "reflow",
}

def page_heading(index):
    return "第 {} 页".format(index)


# ---- Parameters ------------------------------------------------------------

def _text(value, what):
    if not isinstance(value, str):
        raise invalid_params("{} 必须是文本".format(what))
    return value


def _optional_text(params, key):
    value = params.get(key)
    if value is None:
        return None
    return _text(value, key)


def _list(params, key):
    value = params.get(key)
    if not isinstance(value, list):
        raise invalid_params("{} 必须是数组".format(key))
    return value


def _index(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise invalid_params("{} 必须是非负整数".format(what))
    return value


def read_pages(params):
    """[{index, text, lines}] with every page checked; lines stay as given (null included)."""
    pages = []
    for number, page in enumerate(_list(params, "pages"), 1):
        if not isinstance(page, dict):
            raise invalid_params("pages 的第 {} 项必须是对象".format(number))
        index = _index(page.get("index", number), "pages[{}].index".format(number))
        text = page.get("text")
        text = "" if text is None else _text(text, "pages[{}].text".format(number))
        pages.append({"index": index, "text": text, "lines": page.get("lines")})
    return pages


def line_records(lines):
    """The recognised lines that carry text, as {text, bbox[, id, kind, level]} records; a bbox
    keeps only its coordinates that are numbers."""
    records = []
    for line in recognised_lines.with_text(lines):
        record = {"text": line["text"]}
        for key in ("id", "kind", "level"):
            if key in line and line[key] is not None:
                record[key] = line[key]
        bbox = line.get("bbox")
        if isinstance(bbox, dict):
            record["bbox"] = {key: bbox.get(key) for key in BOX_KEYS if is_number(bbox.get(key))}
        records.append(record)
    return records


def output_path(params):
    return read.required_path(params, "output")


# ---- Text formats ----------------------------------------------------------

def render_txt(name, pages):
    """Every page under its own marker line, blank pages included, so page numbers stay visible."""
    parts = []
    for page in pages:
        parts.append("===== {} =====\n{}\n".format(page_heading(page["index"]), trim(page["text"])))
    return "\n".join(parts)


def render_txt_plain(name, pages):
    """Only the recognised text: non-blank pages, trimmed, separated by a blank line."""
    texts = [trim(page["text"]) for page in pages]
    body = "\n\n".join(text for text in texts if text)
    return body + "\n" if body else ""


def render_md(name, pages):
    parts = ["# {}\n".format(name.replace("\n", " "))]
    for page in pages:
        text = trim(page["text"])
        parts.append("\n## {}\n\n{}".format(page_heading(page["index"]), text + "\n" if text else ""))
    return "".join(parts)


def render_jsonl(name, pages):
    lines = []
    for page in pages:
        record = {"name": name, "page": page["index"], "text": page["text"],
                  "lines": line_records(page["lines"])}
        lines.append(json.dumps(record, ensure_ascii=False, separators=(",", ":"), allow_nan=False))
    return "".join(line + "\n" for line in lines)


def render_csv(name, pages):
    # The byte-order mark lets spreadsheet programs read the file as UTF-8.
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\r\n")
    writer.writerow(["name", "page", "lines", "text"])
    for page in pages:
        writer.writerow([name, page["index"], len(line_records(page["lines"])), trim(page["text"])])
    return "\ufeff" + buffer.getvalue()


TEXT_RENDERERS = {
    "txt": render_txt,
    "txtPlain": render_txt_plain,
    "md": render_md,
    "jsonl": render_jsonl,
    "csv": render_csv,
}


def export_text(params):
    word = params.get("format")
    if word not in TEXT_RENDERERS:
        raise EngineError(UNSUPPORTED_FORMAT, "不支持的文本导出格式：{}".format(word))
    name = _optional_text(params, "name") or ""
    pages = read_pages(params)
    return {"content": TEXT_RENDERERS[word](name, pages)}


# ---- Files written by the engine -------------------------------------------

def temporary_name(folder):
    """A fresh name for the temporary file of an export in folder: short, whatever the length of
    the output's own name, so that it stays within the file system's limit for a name."""
    return os.path.join(folder, ".kelpa-{}-{}.tmp".format(os.getpid(), secrets.token_hex(4)))


def _sync(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_output(path, write):
    """Calls write(temporary path) and renames the result onto path; answers the size. A failure
    leaves any earlier file at path as it was and no temporary file behind."""
    folder = os.path.dirname(path)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise EngineError(WRITE_FAILED, "无法创建导出目录：{}".format(error.strerror or error))
    if os.path.isdir(path):
        raise EngineError(WRITE_FAILED, "无法写入导出文件：{} 是文件夹".format(path))
    temporary = temporary_name(folder)
    try:
        write(temporary)
        _sync(temporary)
        os.replace(temporary, path)
    except OSError as error:
        raise EngineError(WRITE_FAILED, "无法写入导出文件：{}".format(error.strerror or error))
    except RuntimeError as error:  # PyMuPDF reports its own failures as RuntimeError
        raise EngineError(WRITE_FAILED, "无法写入导出文件：{}".format(error))
    except ImportError as error:  # the fonts of the PDFs and the EPUB are made with fontTools
        name = (error.name or "").split(".")[0]
        raise EngineError(DEPENDENCY_MISSING, "缺少 Python 组件 {}，无法写入导出文件".format(
            PACKAGE_NAMES.get(name, name or str(error))))
    finally:
        if os.path.lexists(temporary):
            try:
                os.remove(temporary)
            except OSError:
                pass
    return os.path.getsize(path)


def read_boxes(value, number):
    if not isinstance(value, list):
        raise invalid_params("boxes 的第 {} 项必须是数组".format(number))
    boxes = []
    for box in value:
        if not isinstance(box, dict) or not isinstance(box.get("text"), str):
            raise invalid_params("boxes 的第 {} 项含有无效的行框".format(number))
        numbers = [box.get(key, 0.0) for key in BOX_KEYS]
        if not all(is_number(n) for n in numbers):
            raise invalid_params("boxes 的第 {} 项含有无效的坐标".format(number))
        boxes.append(dict(zip(BOX_KEYS, map(float, numbers)), text=box["text"]))
    return boxes


def export_pdf(params):
    import pdf_exports

    images = _list(params, "images")
    texts = _list(params, "texts")
    boxes = _list(params, "boxes")
    if not (len(images) == len(texts) == len(boxes)):
        raise EngineError(INVALID_PARAMS, "参数无效：images、texts 与 boxes 的页数不一致")
    pages = []
    for number, (image, text, page_boxes) in enumerate(zip(images, texts, boxes), 1):
        image = _text(image, "images 的第 {} 项".format(number))
        pages.append({"image": os.path.abspath(image) if image.strip() else "",
                      "text": _text(text, "texts 的第 {} 项".format(number)),
                      "boxes": read_boxes(page_boxes, number)})
    output = output_path(params)
    size = write_output(output, lambda path: pdf_exports.write_layered_pdf(path, pages))
    return {"output": output, "pages": len(pages), "bytes": size}


def read_book(params):
    files = []
    for number, item in enumerate(_list(params, "files"), 1):
        if not isinstance(item, dict):
            raise invalid_params("files 的第 {} 项必须是对象".format(number))
        pages = []
        for page_number, page in enumerate(item.get("pages") or [], 1):
            if not isinstance(page, dict):
                raise invalid_params("files[{}].pages 的第 {} 项必须是对象".format(number, page_number))
            image = page.get("image")
            pages.append({
                "index": _index(page.get("index", page_number), "files[{}].pages.index".format(number)),
                "text": page.get("text") if isinstance(page.get("text"), str) else "",
                "lines": page.get("lines"),
                "blocks": page.get("blocks", page.get("lines")),
                "image": os.path.abspath(image) if isinstance(image, str) and image.strip() else "",
            })
        files.append({
            "id": item.get("id") if isinstance(item.get("id"), str) else "",
            "name": item.get("name") if isinstance(item.get("name"), str) else "",
            "mode": item.get("mode") if isinstance(item.get("mode"), str) else "",
            "text": item.get("text") if isinstance(item.get("text"), str) else "",
            "pages": pages,
        })
    toc = params.get("toc")
    entries = None
    if toc is not None:
        if not isinstance(toc, list):
            raise invalid_params("toc 必须是数组或 null")
        entries = []
        for node in toc:
            if (isinstance(node, dict) and isinstance(node.get("title"), str)
                    and isinstance(node.get("pageNumber"), int) and not isinstance(node.get("pageNumber"), bool)):
                entries.append({"title": node["title"], "level": book_content.outline_level(node.get("level")),
                                "pageNumber": node["pageNumber"]})
    title = _optional_text(params, "title") or ""
    return {
        "title": trim(title) or (files[0]["name"] if files else ""),
        "author": _optional_text(params, "author"),
        "publisher": _optional_text(params, "publisher"),
        "publishedAt": _optional_text(params, "publishedAt"),
        "language": _optional_text(params, "language"),
        "toc": entries,
        "cover": read.optional_path(params, "cover"),
        "files": files,
    }


def export_book(params):
    kind = BOOK_FORMATS.get(params.get("format"))
    if kind is None:
        raise EngineError(UNSUPPORTED_FORMAT, "不支持的电子书格式：{}".format(params.get("format")))
    book = read_book(params)
    output = output_path(params)
    if kind == "epub":
        import epub_export
        write = lambda path: epub_export.write_epub(path, book)  # noqa: E731
    elif kind == "layered":
        import pdf_exports
        write = lambda path: pdf_exports.write_layered_book(path, book)  # noqa: E731
    else:
        import pdf_exports
        write = lambda path: pdf_exports.write_reflowed_book(path, book)  # noqa: E731
    size = write_output(output, write)
    return {"output": output, "format": params.get("format"), "bytes": size}
