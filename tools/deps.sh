#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
#   bash tools/deps.sh          everything: the programs, the tests, the fuzzer, packaging
#   bash tools/deps.sh build    only what building the programs needs
set -euo pipefail
# librpm-dev: PACKAGES rpm reads the rpm database through librpm (a build without it says
# so to a PACKAGES rpm line).
packages=(cmake g++ make libdeflate-dev libssl-dev librpm-dev)
if [ "${1:-all}" != build ]; then
  # Tests: GoogleTest, zlib (the checksum oracle), tmux (terminal tests), python3 (reads
  # zantor-dump's JSON back) and python3-jsonschema (validates the JSON report against its
  # schema), clang and its run-time (fuzzing), lintian and systemd (the package, and
  # systemd-analyze verify on its units), rsyslog (the daemon the SYSLOG tests start on a
  # private socket; its system service is not used), acl (setfacl: an ACL for the tests of
  # watched extended attributes), e2fsprogs (mkfs.ext4: a file system whose listings name
  # no type, for the walk's tests on a loop device; chattr: the inode flags), libcap2-bin
  # (setcap: a file capability for the tests of the attributes by name, and among the
  # intruder changes of the shipped configuration's test),
  # prometheus-node-exporter and prometheus (the exporter that serves the METRICS file, and
  # promtool, which checks it and the alerting rules), rpm (rpmbuild and rpm --root: the
  # scratch systems of the PACKAGES rpm test; dpkg-deb and dpkg, for PACKAGES dpkg, come with
  # every Debian system).
  packages+=(libgtest-dev zlib1g-dev tmux python3 python3-jsonschema clang libclang-rt-14-dev
    lintian systemd rsyslog acl e2fsprogs libcap2-bin prometheus-node-exporter prometheus rpm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
