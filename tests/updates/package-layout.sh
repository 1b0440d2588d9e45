#!/usr/bin/env bash
# Unpacks the Debian package the build made into a scratch root and checks what an installed
# Nimbra needs: the files in their places, a valid desktop entry for nimbra: links, nothing outside
# /usr, and the declared dependencies.
set -euo pipefail
deb=$1
source_root=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "$*"; exit 1; }

[[ $(basename "$deb") =~ ^nimbra_[0-9]+\.[0-9]+\.[0-9]+_[a-z0-9]+\.deb$ ]] || fail "package name: $deb"
dpkg -x "$deb" "$root"

for path in usr/bin/nimbra usr/share/nimbra/RuntimeProject/pyproject.toml \
    usr/share/nimbra/RuntimeProject/src/nimbra/account_sync.py \
    usr/share/nimbra/Mascot/NimbraMascot.png usr/share/applications/nimbra.desktop \
    usr/share/icons/hicolor/scalable/apps/nimbra.svg; do
    [[ -e $root/$path ]] || fail "missing: $path"
done
[[ -x $root/usr/bin/nimbra ]] || fail "usr/bin/nimbra is not executable"
outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z $outside ]] || fail "installed outside /usr: $outside"
stray=$(find "$root/usr/share/nimbra/RuntimeProject" \( -name __pycache__ -o -name .venv -o -name tests \))
[[ -z $stray ]] || fail "not part of the runtime project: $stray"

entry=$root/usr/share/applications/nimbra.desktop
desktop-file-validate "$entry"
grep -qx 'Exec=nimbra %u' "$entry" || fail "Exec line"
grep -qx 'MimeType=x-scheme-handler/nimbra;' "$entry" || fail "MimeType line"

[[ $(dpkg-deb -f "$deb" Package) == nimbra ]] || fail "Package field"
depends=$(dpkg-deb -f "$deb" Depends)
for package in $("$source_root/scripts/install-deps" --print-run) libqt6widgets6 libsecret-1-0; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "not a dependency: $package ($depends)"
done
echo "package layout complete"
