"""The smallest engine: answers every request at once, for the bridge benchmark."""

import json
import sys


def main():
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        if line.strip():
            request_id = json.loads(line)["id"]
            out.write(b'{"id":%d,"ok":true,"result":"pong"}\n' % request_id)
            out.flush()


if __name__ == "__main__":
    main()
