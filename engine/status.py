"""ping and ocr.status: cheap methods that must answer even when a package is missing.

Nothing heavy is imported at module level; each component is tried inside its own check.
"""

import importlib

import tesseract

ENGINE_NAME = "kelpa-ocr"
ENGINE_VERSION = "1"


def ping(params):
    return {"pong": True, "engine": ENGINE_NAME, "version": ENGINE_VERSION}


def _entry(available, reason, model):
    return {"available": available, "reason": reason, "model": model}


def _package(module_name, label, debian_package, purpose):
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # a broken install may raise more than ImportError
        return _entry(False, "缺少 {}，无法{}。请安装 Debian 软件包 {}（sudo apt install {}）。（{}）".format(
            label, purpose, debian_package, debian_package, error), "")
    package = importlib.import_module(module_name.split(".")[0])
    version = getattr(package, "__version__", None) or getattr(package, "VersionBind", None) or ""
    return _entry(True, "", "{} {}".format(label, version).strip())


def ocr_status(params):
    """Answers component name -> {available, reason, model}; "local" is the Tibetan recognizer, and
    when it is available also names the model files it reads: "modelPath" for bod,
    "woodblockModelPath" for the woodblock model that woodblock pages are also read with ("" when
    it is missing)."""
    setup = tesseract.installation()
    if setup.available:
        woodblock = "+".join(model.language for model in setup.woodblock_models())
        if woodblock == tesseract.LANGUAGE:
            model = "tesseract {} · {}".format(setup.version, tesseract.LANGUAGE)
        else:
            model = "tesseract {} · 木刻版 {} · 书籍 {}".format(
                setup.version, woodblock, tesseract.LANGUAGE)
        if setup.tessdata:
            model += " · " + setup.tessdata
        if tesseract.in_process():
            model += " · tesserocr"
        local = _entry(True, "", model)
        # Where the model files lie, for the settings page to show.
        local["modelPath"] = setup.model_path or ""
        local["woodblockModelPath"] = setup.woodblock_path or ""
    else:
        local = _entry(False, setup.problem, "")
    return {
        "local": local,
        "pdf": _package("fitz", "PyMuPDF", "python3-fitz", "读取 PDF"),
        "image": _package("PIL.Image", "Pillow", "python3-pil", "处理图片"),
    }
