#!/bin/sh
# check_package.sh SOURCE_DIR BUILD_DIR OUT_DIR VERSION APP_ID
# Builds the Debian package from BUILD_DIR into OUT_DIR (packaging/make-deb.sh) and checks
# it: its name and control fields, Depends as dpkg-shlibdeps computes it from the packaged
# binaries, every file `cmake --install` installs, the fonts' licence, and the verdicts of
# desktop-file-validate, appstreamcli and lintian. OUT_DIR keeps the package for the test
# that installs it.
set -u
src="$1"
build="$2"
out="$3"
version="$4"
app_id="$5"
package=velmora-desktop
status=0
fail() { echo "FAIL: $*"; status=1; }

for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing: run scripts/setup"; exit 1; }
done

rm -f "$out"/${package}_*.deb
deb="$("$src/packaging/make-deb.sh" "$build" "$out")" || { echo "FAIL: the package was not built"; exit 1; }
[ "$deb" = "$out/${package}_${version}_amd64.deb" ] || fail "the package is $deb, not ${package}_${version}_amd64.deb"
[ -f "$deb" ] || { echo "FAIL: $deb does not exist"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-deb-check-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# --- the control fields -------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the build is $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Installed-Size)" ] || fail "no Installed-Size"

# --- the files ----------------------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x failed"; exit 1; }
# Everything the install rules install is in the package, at /usr (manual pages gzipped).
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install failed"
(cd "$stage" && find . ! -type d | sort) >"$work/installed"
[ -s "$work/installed" ] || fail "cmake --install installed nothing"
while read -r f; do
  case "$f" in
    ./usr/share/man/*) [ -f "$root/$f.gz" ] || fail "the package lacks $f.gz" ;;
    *) [ -f "$root/$f" ] || fail "the package lacks $f" ;;
  esac
done <"$work/installed"
for f in usr/bin/velmora-desktop usr/bin/velmora-sync \
         usr/share/applications/velmora-desktop.desktop \
         "usr/share/metainfo/$app_id.metainfo.xml" \
         usr/share/icons/hicolor/32x32/apps/velmora-desktop.png \
         usr/share/icons/hicolor/128x128/apps/velmora-desktop.png \
         usr/share/icons/hicolor/512x512/apps/velmora-desktop.png \
         usr/lib/velmora-desktop/icons/icon.png \
         usr/share/doc/velmora-desktop/copyright usr/share/doc/velmora-desktop/changelog.gz \
         usr/share/man/man1/velmora-desktop.1.gz usr/share/man/man1/velmora-sync.1.gz; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
[ -d "$root/usr/lib/velmora-desktop/sidecar" ] || fail "the package lacks the sync agent's folder"
for f in usr/bin/velmora-desktop usr/bin/velmora-sync; do
  [ -x "$root/$f" ] || fail "/$f is not executable"
done
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print "FAIL: not owned by root: " $0; bad = 1 } END { exit bad }' || status=1

# The fonts the page is served with, Work Sans and Sora, come with their licence.
copyright="$root/usr/share/doc/velmora-desktop/copyright"
grep -q '^License: OFL-1.1$' "$copyright" || fail "the copyright file has no OFL-1.1 licence paragraph"
grep -q 'SIL OPEN FONT LICENSE Version 1.1' "$copyright" || fail "the copyright file lacks the licence text"
grep -q 'TERMINATION' "$copyright" || fail "the copyright file lacks the end of the licence text"
for family in "Work Sans" "Sora"; do
  grep -q "The $family Project Authors" "$copyright" || fail "the copyright file does not name the $family fonts' authors"
done

# --- Depends, as dpkg-shlibdeps computes it from the packaged binaries ----------------------
mkdir -p "$work/shlibs/debian"
cp "$src/packaging/debian/control" "$work/shlibs/debian/control"
expected="$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/velmora-desktop" "$root/usr/bin/velmora-sync" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$expected" ] || fail "dpkg-shlibdeps computed nothing"
[ "$(field Depends)" = "$expected" ] || fail "Depends is '$(field Depends)'; dpkg-shlibdeps computes '$expected'"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4; do
  printf '%s\n' "$(field Depends)" | tr ',' '\n' | grep -q "^ *$lib (>= " || fail "Depends lacks a versioned $lib"
done

# --- the tools made for it -----------------------------------------------------------------
desktop-file-validate "$root/usr/share/applications/velmora-desktop.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli validate"
grep -q "<id>$app_id</id>" "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "the metainfo's id is not $app_id"
grep -q '<launchable type="desktop-id">velmora-desktop.desktop</launchable>' "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "the metainfo does not launch the packaged desktop entry"

# lintian: no error, and no warning but those kept on purpose:
#   (none kept today)
# Informational tags are printed and accepted.
kept_warnings=""
lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian" 2>"$work/lintian.err"
lintian_status=$?
cat "$work/lintian"
grep -v 'running with root privileges' "$work/lintian.err" >&2
grep -q '^E: ' "$work/lintian" && fail "lintian reports errors"
grep '^W: ' "$work/lintian" | while read -r _ _ tag _; do
  case " $kept_warnings " in
    *" $tag "*) ;;
    *) echo "FAIL: lintian warning $tag" ; exit 1 ;;
  esac
done || status=1
# Status 1 is a verdict (the errors above); anything else is lintian failing to check.
[ $lintian_status -le 1 ] || fail "lintian did not run (status $lintian_status)"

[ $status -eq 0 ] && echo "the package $deb is sound"
exit $status
