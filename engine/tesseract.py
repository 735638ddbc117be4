"""Calls of the tesseract command line with the Tibetan model.

tesseract always runs as a child process with an argument list (never through a shell), a time-out,
and OMP_THREAD_LIMIT=1: one page is split into regions that are recognised side by side, and
OpenMP threads inside each call would only compete with that.

The model folder: when KELPA_OCR_MODELS names a folder that holds bod.traineddata (directly or in a
"tessdata" subfolder), it is passed as --tessdata-dir; otherwise tesseract uses its own.
"""

import os
import shutil
import subprocess

from protocol import EngineError, OCR_FAILED, OCR_TIMEOUT, OCR_UNAVAILABLE

LANGUAGE = "bod"
MODEL_FILE = LANGUAGE + ".traineddata"
PROBE_TIMEOUT = 20
RECOGNITION_TIMEOUT = 300


class Installation:
    """Where tesseract and the Tibetan model are, or why they cannot be used."""

    def __init__(self, program, tessdata, version, model_source, problem, model_path=None):
        self.program = program
        self.tessdata = tessdata
        self.version = version
        self.model_source = model_source
        self.problem = problem
        self.model_path = model_path  # the Tibetan model file in use, when known

    @property
    def available(self):
        return self.problem is None

    def require(self):
        if self.problem:
            raise EngineError(OCR_UNAVAILABLE, self.problem)
        return self

    def base_command(self, image, psm):
        command = [self.program, image, "stdout", "-l", LANGUAGE, "--psm", str(psm), "--dpi", "300"]
        if self.tessdata:
            command += ["--tessdata-dir", self.tessdata]
        return command


def _environment():
    environment = dict(os.environ)
    environment["OMP_THREAD_LIMIT"] = "1"
    return environment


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
    return Installation(program, tessdata, version, source, None, model_path)


_installation = None


def installation():
    """The Installation found at the first use, kept for the life of the process once usable."""
    global _installation
    if _installation is None or not _installation.available:
        _installation = locate()
    return _installation


def recognise_tsv(image, psm, timeout=RECOGNITION_TIMEOUT):
    """Runs tesseract on an image file path, or on PNG bytes through its standard input.

    Answers the TSV text that tesseract writes (one row per page, block, paragraph, line and word).
    """
    setup = installation().require()
    if isinstance(image, (bytes, bytearray)):
        command, data = setup.base_command("stdin", psm), bytes(image)
    else:
        command, data = setup.base_command(image, psm), None
    command.append("tsv")
    feed = {"input": data} if data is not None else {"stdin": subprocess.DEVNULL}
    try:
        finished = subprocess.run(command, capture_output=True, timeout=timeout,
                                  env=_environment(), **feed)
    except subprocess.TimeoutExpired:
        raise EngineError(OCR_TIMEOUT, "tesseract 识别超时（{} 秒）".format(timeout))
    except OSError as error:
        raise EngineError(OCR_FAILED, "无法运行 tesseract：{}".format(error))
    if finished.returncode != 0:
        detail = finished.stderr.decode("utf-8", "replace").strip().splitlines()
        raise EngineError(OCR_FAILED, "tesseract 识别失败：{}".format(
            detail[-1] if detail else "退出码 {}".format(finished.returncode)))
    return finished.stdout.decode("utf-8", "replace")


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
    for row in tsv.splitlines()[1:]:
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
