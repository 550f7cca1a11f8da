#!/bin/sh
# Lintian over the package: an error fails; warnings and the informational
# tags are shown. The package has no warnings today; what remains is
# informational: hardening flags (bindnow, fortify) the build does not ask
# for and the compiler's .comment section that CPack's strip leaves in.
set -eu
deb="$1"
lintian --fail-on error --display-info "$deb"
echo "lintian: no errors in $(basename "$deb")"
