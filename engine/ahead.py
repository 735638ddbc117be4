"""Worker processes on all cores: pages prepared ahead of their requests, and rendering.

The engine answers one request at a time, but the job runner knows which pages it will ask about
next. A layout.auto or ocr.document request may name them ("ahead": a list of {"image",
"pageIndex"}, in the order they will be asked about); while the caller stores this page, those
pages are laid out and read in a pool of worker processes, and their requests then find the answer
ready. What a worker prepares is exactly what the request would have answered: the same functions
run on the same image, and an answer is used only when the image is unchanged and, for ocr.page,
the layout handed back is the one prepared. Results stay in memory; nothing is written.

Bounds: one worker process per core, fewer when memory is short; fewer pages at once when they are
large; at most two pages per worker beyond the current request. Pages that a later request no
longer names are dropped, and "ocr.ahead" with no pages drops them all (the job runner sends it
when a run ends early). Idle workers are let go after a while (IDLE_SECONDS), never while any work
handed to them is under way: a page prepared ahead, or a map such as the rendering of a long
document, which can keep them busy for many minutes. Ending the engine ends its workers:
each dies with its parent (PR_SET_PDEATHSIG), and the application kills the engine's whole
process group.

KELPA_OCR_WORKERS sets the number of worker processes (0 or 1: none; everything is then done in
the engine process itself).
"""

import concurrent.futures
import ctypes
import multiprocessing
import os
import signal
import threading
import time

import params as read
import tesseract
from protocol import invalid_params

LAYOUT = "layout"  # layout.auto, then ocr.page with that layout
DOCUMENT = "document"  # ocr.document
# Seconds a request waits for its page being prepared before it does the page itself (within the
# caller's time-outs: 120 s for layout.auto, 600 s for ocr.document).
WAIT = {LAYOUT: 90, DOCUMENT: 480}
PAGES_PER_WORKER = 2
# Lines a worker reads side by side: a short job (fewer pages than cores) is done sooner, and with
# more pages than cores the cores are shared either way.
LINE_THREADS = 2
# Seconds without work after which the worker processes are let go (read at every check).
IDLE_SECONDS = 60
# Memory of a worker process besides its page, and per pixel of the page it works on.
WORKER_MEMORY = 160 << 20
BYTES_PER_PIXEL = 12
# The share of the available memory the workers may take.
MEMORY_SHARE = 0.7
PR_SET_PDEATHSIG = 1


def read_pages(params, key="ahead"):
    """The pages named under key: a list of (image path, page index); None when absent."""
    value = params.get(key)
    if value is None:
        return None
    if not isinstance(value, list):
        raise invalid_params("{} 必须是数组".format(key))
    pages = []
    for item in value:
        if not isinstance(item, dict):
            raise invalid_params("{} 的每一项必须是对象".format(key))
        pages.append((read.required_path(item, "image"), read.optional_int(item, "pageIndex", 0)))
    return pages


def signature(path):
    """What tells one version of a file from another: size, change time and inode; None when absent."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_size, info.st_mtime_ns, info.st_ino


def available_memory():
    try:
        with open("/proc/meminfo", encoding="ascii") as file:
            for line in file:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def worker_count(budget):
    configured = os.environ.get("KELPA_OCR_WORKERS", "").strip()
    if configured:
        try:
            return max(0, int(configured))
        except ValueError:
            pass
    count = tesseract.cores()
    if budget is not None:
        count = min(count, budget // WORKER_MEMORY)
    return max(0, count)


def _start_worker(parent, thread_limit, installation):
    """Runs first in every worker process."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # the engine ended before the signal was asked for
        os._exit(0)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    tesseract.configure(line_threads=LINE_THREADS, thread_limit=thread_limit)
    tesseract.adopt(installation)  # as the engine found it: no probe in every worker
    tesseract.library()  # the model is loaded once, before the first page


class _Entry:
    __slots__ = ("kind", "image", "page_index", "max_pixels", "prepare", "signature", "future")

    def __init__(self, kind, image, page_index, max_pixels, prepare):
        self.kind, self.image, self.page_index, self.max_pixels = kind, image, page_index, max_pixels
        self.prepare = prepare
        self.signature = None
        self.future = None

    def fits(self, kind, page_index, max_pixels):
        return (self.kind, self.page_index, self.max_pixels) == (kind, page_index, max_pixels)


class Ahead:
    def __init__(self):
        self._cond = threading.Condition()
        self._entries = {}  # image -> _Entry, in the order the pages will be asked about
        self._executor = None
        self._workers = None
        self._budget = None
        self._thread = None
        self._last_work = time.monotonic()
        # Every future handed to the workers and not yet done: pages ahead, maps, warm-ups. The
        # pool is never let go while one is left.
        self._in_flight = set()
        self._closed = False
        self.served = 0  # pages whose answer was prepared ahead

    # ---- the pool ------------------------------------------------------------------------------

    def _size(self):
        """Worker processes of the pool (0: no pool), decided once."""
        if self._workers is None:
            memory = available_memory()
            self._budget = int(memory * MEMORY_SHARE) if memory else None
            workers = worker_count(self._budget)
            self._workers = workers if workers > 1 else 0
        return self._workers

    def _pool(self):
        """The executor, started when first needed and again once a worker has died; None when
        there is none."""
        if self._executor is not None and self._executor._broken:  # set once a worker has died
            self._broken(self._executor)
        if self._executor is None and self._size() and not self._closed:
            thread_limit = max(1, tesseract.cores() // self._workers)
            try:
                self._executor = concurrent.futures.ProcessPoolExecutor(
                    max_workers=self._workers, mp_context=multiprocessing.get_context("spawn"),
                    initializer=_start_worker,
                    initargs=(os.getpid(), thread_limit, tesseract.installation()))
            except (OSError, ImportError, NotImplementedError, ValueError):
                self._workers = 0  # no semaphores here, say: everything in this process
                return None
        return self._executor

    def _broken(self, executor):
        """A worker died (the machine ran out of memory, say): a new pool for the next page."""
        with self._cond:
            if self._executor is executor:
                self._executor = None
        executor.shutdown(wait=False, cancel_futures=True)

    def map(self, function, items):
        """function(*item) for every item on the workers, in order; in this process without them."""
        items = list(items)
        with self._cond:
            self._last_work = time.monotonic()
            executor = self._pool() if len(items) > 1 else None
        if executor is not None:
            self._ensure_thread()  # which lets the workers go once idle
            try:
                futures = [self._submit(executor, function, *item) for item in items]
            except (RuntimeError, concurrent.futures.BrokenExecutor):
                self._broken(executor)  # the pool went before everything was handed over
            else:
                try:
                    return [future.result() for future in futures]
                except (concurrent.futures.BrokenExecutor, concurrent.futures.CancelledError):
                    self._broken(executor)  # a worker died, and the pool with it
        return [function(*item) for item in items]

    def _submit(self, executor, function, *args):
        """executor.submit, with the future counted in flight until it is done."""
        future = executor.submit(function, *args)
        with self._cond:
            self._in_flight.add(future)
        # Added after the future is counted: a future done already is let go at once.
        future.add_done_callback(self._done)
        return future

    def warm(self, pages):
        """Starts the workers that pages will keep busy now, so that they are ready when the
        pages come."""
        with self._cond:
            executor = self._pool()
            self._last_work = time.monotonic()
        if executor is not None:
            for _ in range(min(pages, self._workers)):
                try:
                    self._submit(executor, os.getpid)
                except (RuntimeError, concurrent.futures.BrokenExecutor):
                    break
            self._ensure_thread()

    def close(self):
        """Ends the workers at once (the engine is about to exit)."""
        with self._cond:
            self._closed = True
            executor, self._executor = self._executor, None
            self._entries.clear()
            self._cond.notify_all()
        if executor is not None:
            for process in list(getattr(executor, "_processes", {}).values()):
                process.kill()
            executor.shutdown(wait=True, cancel_futures=True)

    # ---- pages ahead ---------------------------------------------------------------------------

    def schedule(self, kind, following, max_pixels, prepare, current=None):
        """Prepares the pages of following (image, page index) in order, after current (the
        page being asked for now, which goes first); drops every other page.

        prepare(kind, image, page index, max pixels) is what a worker runs for a page: a
        module-level function, so that it reaches the worker processes by name."""
        with self._cond:
            self._last_work = time.monotonic()
            if self._closed or not self._size():
                return 0
            limit = PAGES_PER_WORKER * self._workers
            entries = {}
            if current is not None:
                image, page_index = current
                entry = self._entries.pop(image, None)
                entries[image] = entry if entry is not None else _Entry(kind, image, page_index,
                                                                        max_pixels, prepare)
            for image, page_index in following:
                if len(entries) > limit or image in entries:
                    break
                entry = self._entries.pop(image, None)
                if entry is None or not entry.fits(kind, page_index, max_pixels):
                    if entry is not None and entry.future is not None:
                        entry.future.cancel()
                    entry = _Entry(kind, image, page_index, max_pixels, prepare)
                entries[image] = entry
            for entry in self._entries.values():
                if entry.future is not None:
                    entry.future.cancel()
            self._entries = entries
            self._cond.notify_all()
        self._ensure_thread()
        return len(entries) - (1 if current is not None else 0)

    def prepared(self, kind, image, page_index, max_pixels, following, prepare):
        """The prepared answer of layout.auto or ocr.document for a page, or None when the
        request must do the page itself: (description, reply of ocr.page) or the reply.

        following (a list, or None when the request named none) replaces the pages to prepare;
        a request that names pages ahead has its own page prepared on the workers too, first.
        """
        if following is not None:
            self.schedule(kind, following, max_pixels, prepare, current=(image, page_index))
        with self._cond:
            entry = self._entries.get(image)
            if entry is not None and entry.fits(kind, page_index, max_pixels):
                # Handed to the workers by the scheduling thread in a moment.
                self._cond.wait_for(lambda: entry.future is not None or self._closed
                                    or self._entries.get(image) is not entry, timeout=WAIT[kind])
            if entry is None:
                return None
            if entry.future is None or not entry.fits(kind, page_index, max_pixels):
                if self._entries.get(image) is entry:
                    del self._entries[image]
                return None
        result = self._result(entry)
        with self._cond:
            # The layout's entry stays for the ocr.page that follows.
            if (kind == DOCUMENT or result is None) and self._entries.get(image) is entry:
                del self._entries[image]
            if kind == DOCUMENT and result is not None:
                self.served += 1
        return result

    def prepared_page(self, image, page_index, layout):
        """The prepared reply of ocr.page when layout is the one prepared for the page."""
        with self._cond:
            entry = self._entries.pop(image, None)
        if entry is None or entry.future is None or not entry.future.done() \
                or not entry.fits(LAYOUT, page_index, entry.max_pixels):
            return None
        result = self._result(entry)
        if result is None or result[0] != layout or result[1] is None:
            return None
        with self._cond:
            self.served += 1
        return result[1]

    def _result(self, entry):
        """The entry's result once its page is ready and its image unchanged, else None."""
        try:
            result = entry.future.result(timeout=WAIT[entry.kind])
        except Exception:
            # Timed out, failed, or its worker died: the request does the page, and meets any error
            # itself.
            return None
        if signature(entry.image) != entry.signature:
            return None
        return result

    def _ensure_thread(self):
        with self._cond:
            if self._thread is None and not self._closed:
                self._thread = threading.Thread(target=self._run, name="ahead", daemon=True)
                self._thread.start()

    def _page_limit(self, image):
        """Pages of this size prepared at once, bounded by memory."""
        if self._budget is None:
            return self._workers
        try:
            # The header is enough: the area is the same whichever way up the page stands.
            from PIL import Image
            with Image.open(image) as picture:
                width, height = picture.size
        except Exception:
            return self._workers
        need = WORKER_MEMORY + width * height * BYTES_PER_PIXEL
        return max(1, min(self._workers, self._budget // need))

    def _next(self):
        """The next entry to submit, waiting for one; None when closed. Holds the condition."""
        while not self._closed:
            running = sum(1 for entry in self._entries.values()
                          if entry.future is not None and not entry.future.done())
            waiting = [entry for entry in self._entries.values() if entry.future is None]
            if waiting and running < self._workers:
                return waiting[0], running
            executor = self._executor
            if executor is not None and not self._in_flight and not waiting \
                    and time.monotonic() - self._last_work > IDLE_SECONDS:
                self._executor = None
                executor.shutdown(wait=False, cancel_futures=True)
            self._cond.wait(timeout=IDLE_SECONDS / 4)
        return None

    def _run(self):
        while True:
            with self._cond:
                found = self._next()
                if found is None:
                    return
                entry, running = found
                executor = self._pool()
            if executor is None:
                with self._cond:
                    self._entries.pop(entry.image, None)
                    self._cond.notify_all()
                continue
            if running >= self._page_limit(entry.image):
                with self._cond:
                    self._cond.wait(timeout=0.5)  # until a page of those under way is done
                continue
            entry.signature = signature(entry.image)
            try:
                future = self._submit(executor, entry.prepare, entry.kind, entry.image,
                                      entry.page_index, entry.max_pixels)
            except (RuntimeError, concurrent.futures.BrokenExecutor):
                self._broken(executor)
                continue
            with self._cond:
                if self._entries.get(entry.image) is entry and entry.future is None:
                    entry.future = future
                else:
                    future.cancel()
                self._cond.notify_all()

    def _done(self, future):
        with self._cond:
            self._in_flight.discard(future)
            self._last_work = time.monotonic()
            self._cond.notify_all()


_ahead = Ahead()


def prepared(kind, image, page_index, max_pixels, following, prepare):
    return _ahead.prepared(kind, image, page_index, max_pixels, following, prepare)


def prepared_page(image, page_index, layout):
    return _ahead.prepared_page(image, page_index, layout)


def map_pages(function, items):
    return _ahead.map(function, items)


def warm(pages):
    _ahead.warm(pages)


def close():
    _ahead.close()


def schedule(kind, pages, max_pixels, prepare):
    """Prepares the pages named, in order (none: drops all prepared work); answers how many."""
    return _ahead.schedule(kind, pages, max_pixels, prepare)


def served():
    """How many pages so far were answered from work prepared ahead."""
    return _ahead.served
