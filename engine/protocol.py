"""The JSON-lines channel between the application and this engine, and the engine's error type.

One request object per input line ({"id", "method", "params"}), one reply object per output line
({"id", "ok", "result"} or {"id", "ok": false, "error": {"code", "message"}}). Requests come in and replies
go out on private copies of the original standard input and output; descriptor 1 and sys.stdout
are pointed at standard error and descriptor 0 at the null device, so that a stray print, a
library's chatter or a child process that inherits our descriptors can never touch the channel.
"""

import json
import os
import sys


class EngineError(Exception):
    """A failure answered to the caller: a stable code and a Chinese sentence shown to users as is."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    def __reduce__(self):  # crosses from worker processes intact
        return type(self), (self.code, self.message)


# Codes that callers may tell apart; every message is the sentence the user reads.
BAD_REQUEST = "BAD_REQUEST"
METHOD_NOT_FOUND = "METHOD_NOT_FOUND"
INVALID_PARAMS = "INVALID_PARAMS"
DEPENDENCY_MISSING = "DEPENDENCY_MISSING"
FILE_NOT_FOUND = "FILE_NOT_FOUND"
UNSUPPORTED_FORMAT = "UNSUPPORTED_FORMAT"
PDF_ENCRYPTED = "PDF_ENCRYPTED"
DOCUMENT_UNREADABLE = "DOCUMENT_UNREADABLE"
IMAGE_TOO_LARGE = "IMAGE_TOO_LARGE"
WRITE_FAILED = "WRITE_FAILED"
OCR_UNAVAILABLE = "OCR_UNAVAILABLE"
OCR_FAILED = "OCR_FAILED"
OCR_TIMEOUT = "OCR_TIMEOUT"
INTERNAL = "INTERNAL"


def invalid_params(detail):
    return EngineError(INVALID_PARAMS, "参数无效：{}".format(detail))


class Channel:
    """Reads requests from standard input and writes replies to the private output."""

    def __init__(self, requests, replies):
        self._requests = requests
        self._replies = replies

    @classmethod
    def open_standard(cls):
        """Takes the standard streams for the channel and leaves harmless ones in their place.

        The copies are private (Python does not let child processes inherit new descriptors);
        descriptor 0 then reads the null device, so a child process or a library that reads its
        standard input cannot swallow requests, and descriptor 1 writes to standard error.
        """
        sys.stdout.flush()
        request_fd, reply_fd = os.dup(0), os.dup(1)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        os.dup2(2, 1)
        sys.stdin = open(os.devnull, encoding="utf-8")
        sys.stdout = sys.stderr
        return cls(os.fdopen(request_fd, "rb"), os.fdopen(reply_fd, "wb", buffering=0))

    def read_request(self):
        """Answers the next non-blank line as bytes, or None when the input has closed."""
        while True:
            line = self._requests.readline()
            if not line:
                return None
            if line.strip():
                return line

    def write_reply(self, reply):
        """Writes one reply line. A reply that JSON cannot carry (a result holding NaN, say) is
        answered as an internal error of that request instead, so every request gets its line."""
        try:
            data = _encode(reply)
        except (ValueError, TypeError, RecursionError) as error:
            data = _encode(failure(reply.get("id"), EngineError(
                INTERNAL, "OCR 引擎内部错误：{}".format(error))))
        self._replies.write(data.encode("utf-8") + b"\n")


def _encode(reply):
    return json.dumps(reply, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def _usable_id(value):
    """The request id as a reply can echo it: any JSON value but a number that is not finite
    (1e400 reads as infinity, NaN as NaN; JSON has neither, and encoding refuses them)."""
    try:
        _encode(value)
    except (ValueError, TypeError, RecursionError):
        return False
    return True


def parse_request(line):
    """Answers (id, method, params) of one request line, or raises EngineError with the id found."""
    try:
        request = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise RequestError(None, EngineError(BAD_REQUEST, "请求不是有效的 JSON：{}".format(error)))
    if not isinstance(request, dict):
        raise RequestError(None, EngineError(BAD_REQUEST, "请求必须是 JSON 对象"))
    request_id = request.get("id")
    if not _usable_id(request_id):
        raise RequestError(None, EngineError(BAD_REQUEST, "请求的 id 无效：不是有限的数值"))
    method = request.get("method")
    if not isinstance(method, str) or not method:
        raise RequestError(request_id, EngineError(BAD_REQUEST, "请求缺少 method"))
    params = request.get("params")
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise RequestError(request_id, invalid_params("params 必须是对象或 null"))
    return request_id, method, params


class RequestError(Exception):
    def __init__(self, request_id, error):
        super().__init__(error.message)
        self.request_id = request_id
        self.error = error


def success(request_id, result):
    return {"id": request_id, "ok": True, "result": result}


def failure(request_id, error):
    return {"id": request_id, "ok": False, "error": {"code": error.code, "message": error.message}}
