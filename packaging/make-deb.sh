#!/bin/sh
# packaging/make-deb.sh BUILD_DIR OUT_DIR
# Makes OUT_DIR/velmora-desktop_{version}_{arch}.deb from a finished build: everything
# `cmake --install` installs, under /usr, with the binaries stripped as Debian strips them,
# the copyright file and changelog under /usr/share/doc/velmora-desktop, gzipped manual
# pages, and a control file whose Depends dpkg-shlibdeps computes from the binaries.
# Prints the path of the package. Needs dpkg-dev (dpkg-shlibdeps, dpkg-gencontrol); no
# root and no fakeroot: the files are owned by root in the package whoever builds it.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
package=velmora-desktop
umask 022

for tool in dpkg-shlibdeps dpkg-gencontrol dpkg-deb strip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is missing (apt install dpkg-dev binutils)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-deb-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps and dpkg-gencontrol work on a debian/ folder as a source package has one.
mkdir "$work/debian"
cp "$src/packaging/debian/control" "$src/packaging/debian/changelog" "$work/debian/"
root="$work/debian/$package"

# The package's version is the changelog's; it must be the version the program was built as.
built="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
logged="$(dpkg-parsechangelog -l"$work/debian/changelog" -SVersion)"
if [ "$built" != "$logged" ]; then
  echo "$0: packaging/debian/changelog is at version $logged, the build at $built" >&2
  exit 1
fi

DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log" ||
  { cat "$work/install.log" >&2; echo "$0: cmake --install failed" >&2; exit 1; }

# The ELF files, stripped of debug data, symbols not needed to run and the build's notes.
elves=""
for f in $(find "$root" -type f | sort); do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ]; then
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
    elves="$elves ${f#"$work"/}"
  fi
done
[ -n "$elves" ] || { echo "$0: the install holds no program" >&2; exit 1; }

doc="$root/usr/share/doc/$package"
mkdir -p "$doc"
cp "$src/packaging/debian/copyright" "$doc/copyright"
gzip -9n <"$src/packaging/debian/changelog" >"$doc/changelog.gz"
# Manual pages are read compressed.
if [ -d "$root/usr/share/man" ]; then
  find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
fi

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod go-w {} +

(
  cd "$work"
  # dpkg-shlibdeps finds the package's root by its DEBIAN folder.
  mkdir -p "$root/DEBIAN"
  # shellcheck disable=SC2086
  dpkg-shlibdeps -T"debian/$package.substvars" $elves
  # Nothing adds to misc:Depends here (no maintainer scripts).
  echo "misc:Depends=" >>"debian/$package.substvars"
  (cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/md5sums"
  dpkg-gencontrol -p"$package" -P"$root" -T"debian/$package.substvars" -f"debian/files"
)

version="$(sed -n 's/^Version: //p' "$root/DEBIAN/control")"
arch="$(sed -n 's/^Architecture: //p' "$root/DEBIAN/control")"
deb="$out/${package}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
