#!/bin/sh
# Installs the Debian package made by `make deb` as a user would, runs what
# it installed (the front end's --version and --help, a Download into the
# installed simulated box, the window for a second), then removes it and
# checks that none of its files is left. Needs root; leaves no process running.
set -eu
BUILD=$(cd "${1:-build}" && pwd)
deb=$(ls "$BUILD"/kelvane_*.deb)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-deb.XXXXXX")
box_pid=""
cleanup() {
  if [ -n "$box_pid" ]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb-check: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' kelvane 2>/dev/null | grep -q "ok installed"; then
  fail "kelvane is installed already: remove it first (apt-get purge kelvane)"
fi
echo "deb-check: installing $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
dpkg -L kelvane > "$work/files"

# The programs on PATH are the installed ones.
for p in kelvane kelvane-cli kelvane-box; do
  [ "$(command -v $p)" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p"
done
for f in /usr/share/man/man1/kelvane.1.gz /usr/share/man/man1/kelvane-cli.1.gz /usr/share/man/man1/kelvane-box.1.gz \
         /usr/share/applications/kelvane.desktop /usr/share/icons/hicolor/48x48/apps/kelvane.png \
         /usr/share/bash-completion/completions/kelvane-cli /usr/share/kelvane/translations/kelvane_en.qm \
         /usr/share/kelvane/lava/kelvane.jinja2 /usr/share/kelvane/labgrid/kelvane_labgrid.py \
         /usr/share/doc/kelvane/lab.md /usr/share/doc/kelvane/README.md.gz; do
  [ -s "$f" ] || fail "$f is missing"
done
# The guides an installed user reads are there.
for guide in "### Connecting the line" "### Boxes on another machine" "### In a workshop: many boxes at once"; do
  zcat /usr/share/doc/kelvane/README.md.gz | grep -qxF "$guide" || fail "README.md.gz lacks '$guide'"
done
kelvane-cli --version | grep -q "^kelvane-cli " || fail "kelvane-cli --version"
kelvane-cli --help | grep -q -- "--list-ports" || fail "kelvane-cli --help"
kelvane-cli --list-ports > /dev/null || fail "kelvane-cli --list-ports"

# Bash completion as a shell would ask for it: kinds, and the ports.
complete_words() {
  bash -c 'source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/kelvane-cli
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _kelvane_cli kelvane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' complete "$@"
}
[ "$(complete_words kelvane-cli --kind p)" = "program" ] || fail "bash completion of --kind"
complete_words kelvane-cli --port "" | grep -qx COM1 || fail "bash completion of --port"
complete_words kelvane-cli --list | grep -qx -- --list-ports || fail "bash completion of the options"
[ "$(complete_words kelvane-cli --ver | sort | tr '\n' ' ')" = "--verify --version " ] ||
  fail "bash completion of --ver"
# Every option --help names is offered.
offered=$(complete_words kelvane-cli --)
for o in $(kelvane-cli --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  printf '%s\n' "$offered" | grep -qx -- "$o" || fail "bash completion lacks $o"
done

# A Download into the installed simulated box, compared byte for byte.
sample="$work/program.bin"
{ printf 'KELVANE PACKAGE CHECK\n'; head -c 20459 /dev/urandom; printf '\114\001\002\003\000\000\000\000\000\000\000'; } > "$sample"
kelvane-box --signature 030430 --repeat 200 --once --flash-out "$work/flash.bin" --link "$work/ttyBOX" \
  > "$work/box.out" 2> "$work/box.err" &
box_pid=$!
i=0
while [ ! -e "$work/ttyBOX" ]; do
  i=$((i + 1)); [ $i -gt 200 ] && { cat "$work/box.err" >&2; fail "kelvane-box did not start"; }
  sleep 0.05
done
kelvane-cli --quiet --wait 20 --port "$work/ttyBOX" "$sample" || fail "the Download into kelvane-box failed"
wait "$box_pid" || true
box_pid=""
cmp -s "$sample" "$work/flash.bin" || fail "the box's flash differs from the file sent"
echo "deb-check: a Download into the installed kelvane-box arrived byte for byte"

# The window under the offscreen platform: still running after a second.
status=0
QT_QPA_PLATFORM=offscreen timeout -s TERM 1 kelvane "$sample" > "$work/window.log" 2>&1 || status=$?
[ $status = 124 ] || { cat "$work/window.log" >&2; fail "the window ended with status $status within a second"; }
echo "deb-check: the installed window ran for a second"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kelvane > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
left=""
while IFS= read -r f; do
  [ "$f" = "/." ] && continue
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    # A directory stays only while something else keeps files in it.
    [ -z "$(ls -A "$f")" ] && ! dpkg -S "$f" > /dev/null 2>&1 && left="$left $f"
  elif [ -e "$f" ] || [ -L "$f" ]; then
    left="$left $f"
  fi
done < "$work/files"
[ -z "$left" ] || fail "left behind after removal:$left"
echo "deb-check: installed, ran and removed without a trace ($(grep -c . "$work/files") paths)"
