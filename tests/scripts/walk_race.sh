#!/usr/bin/env bash
# Another user races a root run over the tree they own: as fast as they can, they swap a
# directory and a file of their tree for symbolic links into a directory only root may
# read, while the run walks the tree and checksums the file and the one in the
# directory. Nothing from outside the tree may ever appear: no name of the secret
# directory and no checksum of its files, on standard output, in the image or in the
# change data file. Every run starts from the image of the calm tree, so its listing
# shows what the race changed in it: that tells the runs in which a swap was seen.
#
# Needs root and the user nobody (the racer runs as nobody through setpriv); skips
# otherwise; the racers are perl, which Debian always has. Usage: walk_race.sh ZANTOR
# [RUNS]   (default 40 runs)
set -u
zantor=$(readlink -f "$1")
runs=${2:-40}
[ "$(id -u)" -eq 0 ] || { echo "not root: the racer cannot be another user"; exit 77; }
command -v setpriv >/dev/null || { echo "setpriv not found"; exit 77; }
command -v perl >/dev/null || { echo "perl not found"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "no user nobody"; exit 77; }
# The racers yield to the run and to this script, which then never wait for them.
as_nobody=(nice -n 10 setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
"${as_nobody[@]}" true 2>/dev/null || { echo "cannot become nobody here"; exit 77; }

dir=$(mktemp -d /tmp/zantor-race-XXXXXX)
racers=()
cleanup() {
  touch "$dir/stop"
  for pid in "${racers[@]}"; do wait "$pid"; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
chmod 755 "$dir"

# Root's secret directory: the racer can point at it but not read it.
secret="$dir/secret"
mkdir -m 700 "$secret"
echo "root's secret, never to be listed" >"$secret/ROOTSECRET"
echo "another secret, named like the tree's file" >"$secret/file"

# nobody's tree: the directory d and the file f to swap, and many subdirectories
# around d, so that between d's listing and its entry, and between the walk and the
# checksums, there is time for a swap.
tree="$dir/tree"
mkdir -p "$tree/d"
echo "own file in d" >"$tree/d/file"
echo "own file f" >"$tree/f"
for ((i = 0; i < 300; i++)); do
  mkdir "$tree/n$i"
  for j in 1 2 3 4 5 6; do : >"$tree/n$i/x$j"; done
done
chown -R nobody "$tree"

# The checksums of the secret files, as zantor itself gives them, to look for.
mkdir "$dir/db" "$dir/run"
printf 'DBNAME %s/db/secret.idx\nSCAN %s/*\nCRCSCAN *\n' "$dir" "$secret" >"$dir/secret.cfg"
(cd "$dir/run" && "$zantor" "@$dir/secret.cfg" >"$dir/secret.out") || fail "secret run: $(cat "$dir/secret.out")"
secret_crcs=()
for ((i = 0; i < 2; i++)); do
  attrib=$(od -An -tx1 -j $((82 + 17 * i + 16)) -N1 "$dir/db/secret.idx" | tr -d ' ')
  [ "$attrib" = "80" ] || fail "no checksum of a secret file (attribute $attrib)"
  secret_crcs+=("$(od -An -tx4 -j $((82 + 17 * i + 12)) -N4 "$dir/db/secret.idx" | tr -d ' ')")
done
# The same four bytes as they stand in the image (little-endian), as od shows them.
le_hex() { echo " ${1:6:2} ${1:4:2} ${1:2:2} ${1:0:2}"; }

# The calm tree's image; every raced run starts from a copy of it.
printf 'DBNAME %s/db/tree.idx\nSCAN %s/*\nCRCSCAN */F\nCRCSCAN */FILE\n' "$dir" "$tree" >"$dir/tree.cfg"
(cd "$dir/run" && "$zantor" "@$dir/tree.cfg" >"$dir/calm.out") || fail "calm run: $(cat "$dir/calm.out")"
cp "$dir/db/tree.idx" "$dir/calm.idx"

# The racers: each swaps its name for a link and back, without pause, until told to
# stop; each leaves its name as it found it.
stop="$dir/stop"
race() {
  "${as_nobody[@]}" perl -e '
    my ($tree, $name, $target, $stop) = @ARGV;
    chdir $tree or die;
    my $swaps = 0;
    until (-e $stop) {
      rename $name, "$name.real" or next;
      symlink $target, $name;
      unlink $name;
      rename "$name.real", $name or die;
      ++$swaps;
    }
    print "$swaps\n";' "$tree" "$1" "$2" "$stop" >"$dir/racer-$1.count" &
  racers+=($!)
}
race d "$secret"
race f "$secret/ROOTSECRET"

seen_dir=0 seen_file=0 seen_any=0
for ((r = 1; r <= runs; r++)); do
  cp "$dir/calm.idx" "$dir/db/tree.idx"
  (cd "$dir/run" && "$zantor" "@$dir/tree.cfg" >"$dir/race.out" 2>&1)
  status=$?
  out=$(cat "$dir/race.out")
  [ "$status" -eq 0 ] || fail "run $r: status $status: $out"
  for where in "$dir/race.out" "$dir/db/tree.idx" "$dir/run/diffdata.znt"; do
    grep -aq "ROOTSECRET\|$secret" "$where" && fail "run $r: a secret name in $where"
  done
  od -An -v -tx1 -w1048576 "$dir/db/tree.idx" >"$dir/image.hex"
  for crc in "${secret_crcs[@]}"; do
    grep -q "$crc" "$dir/race.out" && fail "run $r: a secret checksum ($crc) in the listing"
    grep -q "$(le_hex "$crc")" "$dir/image.hex" && fail "run $r: a secret checksum ($crc) in the image"
  done
  # What the run saw of the race: its listing against the calm tree.
  changes=$(grep -a '^  Added: \|^Deleted: \|^Changed: ' "$dir/race.out")
  d=0 f=0
  grep -aq "$tree/d[ ./]" <<<"$changes" && d=1
  grep -aq "$tree/f[ .]" <<<"$changes" && f=1
  seen_dir=$((seen_dir + d)) seen_file=$((seen_file + f))
  ((d + f > 0)) && seen_any=$((seen_any + 1))
done

touch "$stop"
for pid in "${racers[@]}"; do wait "$pid"; done
racers=()
echo "runs: $runs, swaps seen in $seen_any of them (directory d: $seen_dir, file f: $seen_file);" \
  "swaps made: d $(cat "$dir/racer-d.count"), f $(cat "$dir/racer-f.count");" \
  "nothing from outside the tree appeared"
((seen_any > 0)) || echo "note: no run met a swap; the race proved nothing this time"
exit 0
