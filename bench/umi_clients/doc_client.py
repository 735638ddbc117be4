#!/usr/bin/python3
"""A client of the Umi-OCR HTTP interface, written from its documented routes with
the standard library only, as a program on this machine would use the API:

    /usr/bin/python3 bench/umi_clients/doc_client.py FILE [--url http://127.0.0.1:1224]
        [--types txt,txtPlain,jsonl] [--language tibetan] [--out DIR] [--image IMAGE]

It asks for the option document, uploads FILE as multipart/form-data, polls the
result until the job is done (printing progress), asks for a download of the
types, fetches the file (a ZIP when there are several), clears the job, and,
with --image, recognises one image through POST /api/ocr. It exits with status 1
and the server's message when any step fails:

    $ doc_client.py empty.pdf
    upload failed: 文件为空：empty.pdf
"""

import argparse
import base64
import json
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zipfile


class ApiError(Exception):
    pass


# The API is on this machine: no proxy of the environment stands between.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def request(url, data=None, content_type=None, timeout=600):
    headers = {"Content-Type": content_type} if content_type else {}
    req = urllib.request.Request(url, data=data, headers=headers, method="POST" if data is not None else "GET")
    try:
        with OPENER.open(req, timeout=timeout) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        raise ApiError("{} {}: {}".format(error.code, url, error.read().decode("utf-8", "replace"))) from None


def post_json(url, value):
    _, _, body = request(url, json.dumps(value).encode("utf-8"), "application/json")
    return json.loads(body)


def multipart(fields, files):
    """The body and content type of a multipart/form-data form."""
    boundary = "----umi-client-" + uuid.uuid4().hex
    lines = []
    for name, value in fields.items():
        lines.append("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n".format(boundary, name).encode())
        lines.append(value.encode("utf-8") + b"\r\n")
    for name, (file_name, data) in files.items():
        quoted = urllib.parse.quote(file_name)
        lines.append("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"; filename*=UTF-8''{}\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n".format(boundary, name, quoted, quoted).encode())
        lines.append(data + b"\r\n")
    lines.append("--{}--\r\n".format(boundary).encode())
    return b"".join(lines), "multipart/form-data; boundary=" + boundary


def run(options):
    base = options.url.rstrip("/")
    _, _, body = request(base + "/api/doc/get_options")
    print("options:", ", ".join(json.loads(body)))

    with open(options.file, "rb") as file:
        data = file.read()
    form, content_type = multipart({"json": json.dumps({"ocr.language": options.language})},
                                   {"file": (os.path.basename(options.file), data)})
    started = time.monotonic()
    _, _, body = request(base + "/api/doc/upload", form, content_type)
    answer = json.loads(body)
    if answer["code"] != 100:
        raise ApiError("upload failed: " + str(answer["data"]))
    job = answer["data"]
    print("uploaded {} ({:.1f} MB) in {:.1f} s as {}".format(options.file, len(data) / 1e6, time.monotonic() - started, job))

    shown = None
    while True:
        answer = post_json(base + "/api/doc/result", {"id": job, "is_data": True, "format": "dict"})
        if answer["code"] != 100:
            raise ApiError("result failed: " + str(answer["data"]))
        progress = "{}/{} {}".format(answer["processed_count"], answer["pages_count"], answer["state"])
        if progress != shown:
            print("progress:", progress, "({:.1f} s)".format(time.monotonic() - started))
            shown = progress
        if answer["is_done"]:
            break
        time.sleep(options.poll)
    if answer.get("message"):
        print("message:", answer["message"])
    if answer["state"] != "success":
        raise ApiError("recognition failed: " + answer.get("message", answer["state"]))
    pages = answer["data"]
    print("recognised {} pages; page 1 begins: {}".format(len(pages), (pages[0]["text"] if pages else "")[:60]))

    types = [t for t in options.types.split(",") if t]
    answer = post_json(base + "/api/doc/download", {"id": job, "file_types": types})
    if answer["code"] != 100:
        raise ApiError("download failed: " + str(answer["data"]))
    link = answer["data"]
    # The link is a whole address, or a path on the server the client asked.
    if link.startswith("/"):
        link = base + link
    _, headers, body = request(link)
    os.makedirs(options.out, exist_ok=True)
    target = os.path.join(options.out, answer["name"])
    with open(target, "wb") as file:
        file.write(body)
    print("downloaded {} ({} bytes, {})".format(target, len(body), headers.get("Content-Disposition")))
    if target.endswith(".zip"):
        with zipfile.ZipFile(target) as archive:
            for entry in archive.infolist():
                print("  {} {} bytes, dated {:04}-{:02}-{:02} {:02}:{:02}".format(entry.filename, entry.file_size, *entry.date_time[:5]))

    _, _, body = request(base + "/api/doc/clear/" + urllib.parse.quote(job))
    answer = json.loads(body)
    if answer["code"] != 100:
        raise ApiError("clear failed: " + str(answer["data"]))
    print("cleared", job)

    if options.image:
        with open(options.image, "rb") as file:
            encoded = base64.b64encode(file.read()).decode("ascii")
        answer = post_json(base + "/api/ocr", {"base64": encoded, "options": {"data.format": "text"}})
        if answer["code"] not in (100, 101):
            raise ApiError("image failed: " + str(answer["data"]))
        print("image: code {}, {:.2f} s, text: {}".format(answer["code"], answer["time"], str(answer["data"])[:60]))
    print("done")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", help="the document to upload")
    parser.add_argument("--url", default="http://127.0.0.1:1224", help="the API's address")
    parser.add_argument("--types", default="txt,txtPlain,jsonl", help="the download types, comma-separated")
    parser.add_argument("--language", default="tibetan", help="ocr.language of the upload options")
    parser.add_argument("--out", default=".", help="where the download is written")
    parser.add_argument("--poll", type=float, default=1.0, help="seconds between polls")
    parser.add_argument("--image", help="an image to recognise through POST /api/ocr afterwards")
    options = parser.parse_args()
    try:
        run(options)
    except (ApiError, OSError, ValueError) as error:
        raise SystemExit(error)


if __name__ == "__main__":
    main()
