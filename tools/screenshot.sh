#!/bin/sh
# Renders the main window offscreen, as it looks after start-up with a 1 MiB
# main.bin on the command line, in each of its languages: docs/screenshot.png
# with its own Russian texts (the C locale), docs/screenshot-en.png on an
# English desktop. Usage: tools/screenshot.sh [BUILD_DIR]   (default: build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target kelvane-screenshot
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 1048576 /dev/zero > "$tmp/main.bin"
mkdir -p docs
shot() {  # LANG OUT.png
  env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$1" XDG_RUNTIME_DIR=$tmp QT_QPA_PLATFORM=offscreen \
    "$build/kelvane-screenshot" "$2" "$tmp/main.bin"
  echo "wrote $2"
}
shot C docs/screenshot.png
shot en_US.UTF-8 docs/screenshot-en.png
