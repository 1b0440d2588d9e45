#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what an installed Nimbra needs to find.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for path in bin/nimbra share/nimbra/RuntimeProject/pyproject.toml \
    share/nimbra/RuntimeProject/src/nimbra/account_sync.py share/nimbra/Mascot/NimbraMascot.png \
    share/applications/nimbra.desktop share/icons/hicolor/scalable/apps/nimbra.svg; do
    [[ -e $prefix/$path ]] || { echo "missing: $path"; exit 1; }
done
[[ -x $prefix/bin/nimbra ]] || { echo "bin/nimbra is not executable"; exit 1; }

entry=$prefix/share/applications/nimbra.desktop
desktop-file-validate "$entry"
grep -qx 'Exec=nimbra %u' "$entry" || { echo "Exec line"; exit 1; }
grep -qx 'MimeType=x-scheme-handler/nimbra;' "$entry" || { echo "MimeType line"; exit 1; }
echo "installed layout complete"
