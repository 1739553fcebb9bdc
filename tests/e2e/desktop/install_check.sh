#!/bin/sh
# install_check.sh BUILD_DIR
# Installs the build into a scratch prefix and checks that the program, the sync agent and
# its folder, the desktop entry, the metainfo, the manual pages and the icons land where a
# Linux desktop looks for them, and that the licence of the fonts compiled into the program
# comes with it.
build="$1"
prefix="$(mktemp -d /tmp/velmora-install-XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "cmake --install failed"; exit 1; }
status=0
for f in bin/velmora-desktop bin/velmora-sync share/applications/velmora-desktop.desktop \
         share/man/man1/velmora-desktop.1 share/man/man1/velmora-sync.1 \
         share/icons/hicolor/32x32/apps/velmora-desktop.png \
         share/icons/hicolor/128x128/apps/velmora-desktop.png \
         share/icons/hicolor/512x512/apps/velmora-desktop.png \
         lib/velmora-desktop/icons/icon.png; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; status=1; }
done
for family in work-sans sora; do
  licence="$prefix/share/doc/velmora-desktop/OFL-$family.txt"
  grep -q "SIL Open Font License, Version 1.1" "$licence" 2>/dev/null || { echo "missing the font licence $licence"; status=1; }
done
set -- "$prefix"/share/metainfo/*.metainfo.xml
[ -f "$1" ] || { echo "missing the AppStream metainfo in share/metainfo"; status=1; }
[ -d "$prefix/lib/velmora-desktop/sidecar" ] || { echo "missing the sidecar folder"; status=1; }
[ -x "$prefix/bin/velmora-desktop" ] || { echo "the program is not executable"; status=1; }
entry="$prefix/share/applications/velmora-desktop.desktop"
for line in "Exec=velmora-desktop" "Icon=velmora-desktop" "Name=Velmora Desktop" "Type=Application"; do
  grep -qxF "$line" "$entry" || { echo "desktop entry lacks $line"; status=1; }
done
exit $status
