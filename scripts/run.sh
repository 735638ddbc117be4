#!/usr/bin/env bash
# Starts the desktop application. Without a display (a plain terminal or an SSH
# session) it starts the headless back end instead, which reads one command per
# line on standard input.
set -euo pipefail
build=${1:-build}
if [ -x "$build/kelpa-ocr" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$build/kelpa-ocr"
fi
echo "kelpa-ocr: no display found; starting the headless back end instead." >&2
echo 'Type one command per line, for example: {"cmd":"app_info","args":{}}' >&2
exec "$build/tools/kelpa-ocr-cli" serve
