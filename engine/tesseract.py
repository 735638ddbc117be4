"""Tesseract with the Tibetan model: in this process through tesserocr, or the command line.

Line crops are read in this process through the tesseract library (python3-tesserocr) where that
module is installed: one API object per thread, each keeping the Tibetan model loaded for the life of
the thread, so a line costs its recognition only. Where the module is missing (or cannot load the
model) the tesseract command line reads each crop in a process of its own, as a PNG on its standard
input. Both read the same grey pixels in the same page segmentation mode at 300 dpi and give the same
text.

tesseract may split its own work over OpenMP threads; with many lines read side by side those
threads only compete. Each process gets OMP_THREAD_LIMIT = the cores left to it by whatever else runs
beside it (configure()), set before the library is loaded and on every command line.

Two models: book pages (ocr.document) are read with tesseract's Tibetan model bod; woodblock pages
(the pecha road: layout.auto and ocr.page) with bod and, for the lines bod is unsure of, the model
trained on worn woodblock prints that the engine ships (models/bod_woodblock.traineddata beside this
file). Without the woodblock model every page is read with bod. The folder of bod: when KELPA_OCR_MODELS names a folder that holds
bod.traineddata (directly or in a "tessdata" subfolder), it is used; otherwise tesseract uses its own.
"""

import concurrent.futures
import io
import os
import shutil
import subprocess
import threading

from protocol import EngineError, OCR_FAILED, OCR_TIMEOUT, OCR_UNAVAILABLE

LANGUAGE = "bod"
MODEL_FILE = LANGUAGE + ".traineddata"
WOODBLOCK_LANGUAGE = "bod_woodblock"
SHIPPED_MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")
PROBE_TIMEOUT = 20
RECOGNITION_TIMEOUT = 300
RESOLUTION = 300
TSV_HEADER = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext"


def cores():
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class _Settings:
    line_threads = None  # lines read side by side in this process; None: one per core
    thread_limit = 1     # OpenMP threads of each tesseract


_settings = _Settings()


def configure(line_threads=None, thread_limit=1):
    """How this process reads lines: with line_threads threads at once (None: one per core), each
    tesseract limited to thread_limit OpenMP threads. Call before the first line is read."""
    _settings.line_threads = line_threads
    _settings.thread_limit = max(1, int(thread_limit))
    os.environ["OMP_THREAD_LIMIT"] = str(_settings.thread_limit)


class Model:
    """A model tesseract reads lines with: its language name and the folder that holds it (None:
    tesseract's own folder)."""

    __slots__ = ("language", "folder")

    def __init__(self, language, folder):
        self.language = language
        self.folder = folder

    def key(self):
        return self.language, self.folder


def woodblock_model_file():
    """The shipped woodblock model's file, or None when it is not there."""
    path = os.path.join(SHIPPED_MODELS, WOODBLOCK_LANGUAGE + ".traineddata")
    return path if os.path.isfile(path) else None


class Installation:
    """Where tesseract and the Tibetan models are, or why they cannot be used."""

    def __init__(self, program, tessdata, version, model_source, problem, model_path=None,
                 woodblock_path=None):
        self.program = program
        self.tessdata = tessdata
        self.version = version
        self.model_source = model_source
        self.problem = problem
        self.model_path = model_path  # bod's file, when known
        self.woodblock_path = woodblock_path  # the woodblock model's file, when it is there

    def book_model(self):
        """The model of book pages: bod."""
        return Model(LANGUAGE, self.tessdata)

    def woodblock_models(self):
        """The models of woodblock pages: bod, then the shipped woodblock model for the lines bod
        is unsure of; bod alone without it."""
        if self.woodblock_path:
            return self.book_model(), Model(WOODBLOCK_LANGUAGE, os.path.dirname(self.woodblock_path))
        return (self.book_model(),)

    @property
    def available(self):
        return self.problem is None

    def require(self):
        if self.problem:
            raise EngineError(OCR_UNAVAILABLE, self.problem)
        return self

    def base_command(self, image, psm, model=None):
        model = model or self.book_model()
        command = [self.program, image, "stdout", "-l", model.language, "--psm", str(psm),
                   "--dpi", "300"]
        if model.folder:
            command += ["--tessdata-dir", model.folder]
        return command


def _environment():
    environment = dict(os.environ)
    environment["OMP_THREAD_LIMIT"] = str(_settings.thread_limit)
    return environment


# A tesseract process dies with the thread that started it (setpriv from util-linux, where it is
# found): a line being read never outlives an engine that has gone.
_SETPRIV = shutil.which("setpriv")


def models_folder():
    """The folder of KELPA_OCR_MODELS that holds the Tibetan model, or None."""
    configured = os.environ.get("KELPA_OCR_MODELS", "").strip()
    if not configured:
        return None
    for folder in (configured, os.path.join(configured, "tessdata")):
        if os.path.isfile(os.path.join(folder, MODEL_FILE)):
            return os.path.abspath(folder)
    return None


def _listed_folder(lines):
    """The folder named by tesseract's "List of available languages in "<folder>" (n):" line."""
    for line in lines:
        if line.startswith("List of") and '"' in line:
            start = line.index('"') + 1
            end = line.find('"', start)
            if end > start:
                return line[start:end]
    return None


def _run_probe(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=PROBE_TIMEOUT, env=_environment())


def locate():
    """Finds tesseract and the Tibetan model; answers an Installation (never raises)."""
    program = shutil.which("tesseract")
    if program is None:
        return Installation(None, None, None, None,
                            "未找到 tesseract 程序，请安装 tesseract-ocr 与 tesseract-ocr-bod")
    try:
        probe = _run_probe([program, "--version"])
        first_line = (probe.stdout or probe.stderr).decode("utf-8", "replace").splitlines()
        version = first_line[0].split()[-1] if first_line else "?"
    except (OSError, subprocess.SubprocessError) as error:
        return Installation(program, None, None, None, "无法运行 tesseract：{}".format(error))

    tessdata = models_folder()
    command = [program, "--list-langs"] + (["--tessdata-dir", tessdata] if tessdata else [])
    try:
        listing = _run_probe(command)
    except (OSError, subprocess.SubprocessError) as error:
        return Installation(program, tessdata, version, None, "无法运行 tesseract：{}".format(error))
    output = (listing.stdout + listing.stderr).decode("utf-8", "replace").splitlines()
    languages = {line.strip() for line in output if line.strip() and not line.startswith("List of")}
    if LANGUAGE not in languages:
        return Installation(program, tessdata, version, None,
                            "未找到藏文识别模型 bod.traineddata，请安装 tesseract-ocr-bod")
    source = tessdata if tessdata else "tesseract"
    folder = tessdata or _listed_folder(output)
    model_path = os.path.normpath(os.path.join(folder, MODEL_FILE)) if folder else None
    return Installation(program, tessdata, version, source, None, model_path,
                        woodblock_model_file())


_installation = None


def installation():
    """The Installation found at the first use, kept for the life of the process once usable."""
    global _installation
    if _installation is None or not _installation.available:
        _installation = locate()
    return _installation


def adopt(found):
    """Takes an Installation found by another process of the engine, when it is usable."""
    global _installation
    if found is not None and found.available:
        _installation = found


def recognise_tsv(png, psm, timeout=RECOGNITION_TIMEOUT, model=None):
    """Runs the tesseract command line on PNG bytes fed to its standard input, with the model
    (None: bod).

    Answers the TSV text that tesseract writes (one row per page, block, paragraph, line and word).
    """
    # The setting, not tesseract's "tsv" config file: that file lies in tesseract's own folder,
    # not in a model folder given with --tessdata-dir.
    command = installation().require().base_command("stdin", psm, model) + [
        "-c", "tessedit_create_tsv=1"]
    if _SETPRIV:
        command = [_SETPRIV, "--pdeathsig", "KILL", "--"] + command
    try:
        finished = subprocess.run(command, input=bytes(png), capture_output=True, timeout=timeout,
                                  env=_environment())
    except subprocess.TimeoutExpired:
        raise EngineError(OCR_TIMEOUT, "tesseract 识别超时（{} 秒）".format(timeout))
    except OSError as error:
        raise EngineError(OCR_FAILED, "无法运行 tesseract：{}".format(error))
    if finished.returncode != 0:
        detail = finished.stderr.decode("utf-8", "replace").strip().splitlines()
        raise EngineError(OCR_FAILED, "tesseract 识别失败：{}".format(
            detail[-1] if detail else "退出码 {}".format(finished.returncode)))
    return finished.stdout.decode("utf-8", "replace")


def _load_library():
    """tesserocr with the Tibetan model loaded once to prove it works, or None."""
    os.environ["OMP_THREAD_LIMIT"] = str(_settings.thread_limit)
    try:
        import tesserocr
    except Exception:  # missing, or built against another tesseract
        return None
    try:
        api = tesserocr.PyTessBaseAPI(**_api_options())
        api.End()
    except Exception:  # the model cannot be loaded by the library
        return None
    return tesserocr


def _api_options(model=None):
    model = model or Model(LANGUAGE, models_folder())
    options = {"lang": model.language, "psm": 13}
    if model.folder:
        options["path"] = model.folder.rstrip(os.sep) + os.sep
    return options


class _Library:
    lock = threading.Lock()
    loaded = False
    module = None


_library = _Library()
_apis = threading.local()


def library():
    """The tesserocr module when lines are read in this process, else None (command line)."""
    if not _library.loaded:
        with _library.lock:
            if not _library.loaded:
                _library.module = _load_library()
                _library.loaded = True
    return _library.module


def in_process():
    return library() is not None


def _api(model):
    """This thread's tesseract with the model loaded (one per model the thread has read with)."""
    apis = getattr(_apis, "apis", None)
    if apis is None:
        apis = _apis.apis = {}
    api = apis.get(model.key())
    if api is None:
        api = apis[model.key()] = library().PyTessBaseAPI(**_api_options(model))
    return api


def read_tsv(image, psm, model=None):
    """The TSV answer of tesseract for a line crop: a grey PIL image, or PNG bytes, read with the
    model (None: bod).

    Grey images are read in this process when tesserocr is there; PNG bytes, and everything when
    it is not, go through the command line (a grey image as PNG on its standard input).
    """
    model = model or installation().require().book_model()
    if hasattr(image, "mode") and image.mode == "L":
        if in_process():
            api = _api(model)
            api.SetPageSegMode(psm)
            api.SetImageBytes(image.tobytes(), image.width, image.height, 1, image.width)
            api.SetSourceResolution(RESOLUTION)
            try:
                return TSV_HEADER + "\n" + api.GetTSVText(0)
            except RuntimeError as error:
                raise EngineError(OCR_FAILED, "tesseract 识别失败：{}".format(error))
        buffer = io.BytesIO()
        image.save(buffer, "PNG", compress_level=1)
        image = buffer.getvalue()
    return recognise_tsv(image, psm, model=model)


class _LinePool:
    lock = threading.Lock()
    executor = None
    size = 0


_line_pool = _LinePool()


def line_threads():
    return _settings.line_threads if _settings.line_threads is not None else cores()


def map_lines(function, items):
    """function(item) for every item, side by side on this process's line threads, in order.

    The threads are kept (with their tesseract and its model) for the next page.
    """
    items = list(items)
    threads = min(len(items), line_threads())
    if threads <= 1:
        return [function(item) for item in items]
    with _line_pool.lock:
        if _line_pool.executor is None or _line_pool.size < line_threads():
            if _line_pool.executor is not None:
                _line_pool.executor.shutdown(wait=False)
            _line_pool.size = line_threads()
            _line_pool.executor = concurrent.futures.ThreadPoolExecutor(
                max_workers=_line_pool.size, thread_name_prefix="line")
        executor = _line_pool.executor
    return list(executor.map(function, items))


class Word:
    __slots__ = ("block", "paragraph", "line", "left", "top", "width", "height", "confidence", "text")

    def __init__(self, fields):
        self.block, self.paragraph, self.line = int(fields[2]), int(fields[3]), int(fields[4])
        self.left, self.top = int(fields[6]), int(fields[7])
        self.width, self.height = int(fields[8]), int(fields[9])
        self.confidence = float(fields[10])
        self.text = fields[11]


def parse_tsv(tsv):
    """Groups the words of a TSV answer into lines: a list of lists of Word, in reading order."""
    lines = {}
    order = []
    for row in tsv.splitlines()[1:]:  # the first row is the header
        fields = row.split("\t")
        if len(fields) < 12 or fields[0] != "5" or not fields[11].strip():
            continue
        word = Word(fields)
        key = (word.block, word.paragraph, word.line)
        if key not in lines:
            lines[key] = []
            order.append(key)
        lines[key].append(word)
    return [lines[key] for key in order]
