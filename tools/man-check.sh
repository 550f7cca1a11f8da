#!/bin/sh
# make man-check: every man page in docs/ formatted with all of groff's
# warnings (any warning fails), and checked for words that a font macro runs
# together: .BR, .RB, .IR, .RI, .BI and .IB join their arguments without a
# space, so two plain words in a row (".RB ( x ). On a terminal") print as
# one ("Onaterminal").
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
status=0
for page in "$ROOT"/docs/*.1; do
  name=${page#"$ROOT"/}
  warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || true
  if [ -n "$warnings" ]; then
    echo "man-check: $name: $warnings"
    status=1
  fi
  # Arguments split at blanks outside double quotes; a plain word is letters
  # and digits only.
  if ! awk -v name="$name" '
    /^\.(BR|RB|IR|RI|BI|IB)[ \t]/ {
      line = $0; sub(/^\.[A-Z][A-Z][ \t]+/, "", line)
      n = 0; arg = ""; quoted = 0; started = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\"") { quoted = !quoted; started = 1; continue }
        if (!quoted && (c == " " || c == "\t")) { if (started) { args[++n] = arg; arg = ""; started = 0 } continue }
        arg = arg c; started = 1
      }
      if (started) args[++n] = arg
      for (i = 2; i <= n; i++)
        if (args[i - 1] ~ /^[A-Za-z0-9]+$/ && args[i] ~ /^[A-Za-z0-9]+$/) {
          printf "man-check: %s:%d: \"%s\" and \"%s\" print as one word\n", name, NR, args[i - 1], args[i]
          bad = 1
          break
        }
    }
    END { exit bad }' "$page"; then
    status=1
  fi
done
[ $status -eq 0 ] && echo "man-check: every page formats without a warning"
exit $status
