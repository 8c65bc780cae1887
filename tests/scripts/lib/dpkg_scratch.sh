# Helpers for the tests and benchmarks of PACKAGES dpkg: small packages built with
# dpkg-deb and installed with dpkg --root into a scratch root, as an unprivileged system
# of its own (no maintainer script, no log). Sourced, not run.

# make_deb OUT NAME VERSION DIR [CONFFILE...]: builds OUT/NAME-VERSION.deb from DIR (its
# files, DEBIAN/ made here with their md5sums); $REPLACES, when set, becomes Replaces and
# Breaks.
make_deb() {
  local out=$1 name=$2 version=$3 dir=$4
  shift 4
  mkdir -p "$dir/DEBIAN"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n' \
    "$name" "$version" >"$dir/DEBIAN/control"
  if [ -n "${REPLACES:-}" ]; then
    printf 'Replaces: %s\nBreaks: %s\n' "$REPLACES" "$REPLACES" >>"$dir/DEBIAN/control"
  fi
  (cd "$dir" && find . -type f ! -path './DEBIAN/*' | sed 's|^\./||' | LC_ALL=C sort |
    xargs -r md5sum >DEBIAN/md5sums)
  if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$dir/DEBIAN/conffiles"; fi
  # One time for every file of every package, so that what a test lists does not hang on
  # the second its packages were built in.
  SOURCE_DATE_EPOCH=1700000000 dpkg-deb --root-owner-group -Zgzip -z1 -b "$dir" "$out/$name-$version.deb" >/dev/null
}

# put FILE TEXT: FILE holds the line TEXT, its directories made.
put() {
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >"$1"
}

# new_root ROOT: an empty system with a dpkg database and merged /usr (/bin -> usr/bin).
new_root() {
  rm -rf "$1"
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/usr/bin" "$1/usr/local/bin"
  touch "$1/var/lib/dpkg/status"
  ln -s usr/bin "$1/bin"
}

# dpkg_root ROOT ARG...: dpkg on the system at ROOT.
dpkg_root() {
  local root=$1
  shift
  dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null "$@" >/dev/null
}
