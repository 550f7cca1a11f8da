#!/bin/sh
# Fails when the window's English translation is not whole: a text of the
# window that has no entry in res/translations/kelvane_en.ts, an entry without
# its translation, or an entry for a text the window no longer has.
# Usage: tools/check-translations.sh [LUPDATE]   (default: lupdate from Qt 6)
set -eu
cd "$(dirname "$0")/.."
lupdate=${1:-/usr/lib/qt6/bin/lupdate}
ts=res/translations/kelvane_en.ts
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-ts.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/check.ts"
# The same scan that made the file: new texts come in unfinished, texts gone
# from the sources stay as obsolete ("vanished") entries.
"$lupdate" -locations none -I src -source-language ru_RU -target-language en_US src/ui src/app \
  -ts "$work/check.ts" > "$work/lupdate.out" 2>&1 || { cat "$work/lupdate.out" >&2; exit 1; }
bad=0
if grep -n -B2 'type="unfinished"' "$work/check.ts" > "$work/unfinished"; then
  echo "translations: texts without a finished English entry:" >&2
  grep '<source>' "$work/unfinished" >&2
  bad=1
fi
if grep -n -B2 -E 'type="(vanished|obsolete)"' "$work/check.ts" > "$work/stale"; then
  echo "translations: entries for texts the window no longer has:" >&2
  grep '<source>' "$work/stale" >&2
  bad=1
fi
if grep -n -B2 '<translation></translation>' "$work/check.ts" > "$work/empty"; then
  echo "translations: entries with an empty translation:" >&2
  grep '<source>' "$work/empty" >&2
  bad=1
fi
if [ $bad = 1 ]; then
  echo "translations: update $ts (lupdate as above) and translate every entry" >&2
  exit 1
fi
echo "translations: $(grep -c '<source>' "$ts") entries, every one translated"
