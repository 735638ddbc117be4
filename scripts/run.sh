#!/usr/bin/env bash
# Starts the best thing the build has: the desktop application when it was built,
# otherwise the headless command harness reading commands on standard input.
set -euo pipefail
build=${1:-build}
if [ -x "$build/kelpa-ocr" ]; then
  exec "$build/kelpa-ocr"
fi
echo "kelpa-ocr: the desktop window is not built yet; starting the headless back end." >&2
echo 'Type one command per line, for example: {"cmd":"app_info","args":{}}' >&2
exec "$build/tools/kelpa-ocr-cli" serve
