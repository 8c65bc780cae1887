# What scale.sh and against.sh share: the benchmark trees, and the wait for a quiet machine.
# Sourced, with $work set to the folder that holds the trees, $MAX_LOAD set, and say()
# defined. A tree is made once; a marker file tells that one is complete.

# Waits until the one-minute load average is below MAX_LOAD.
load1() { cut -d' ' -f1 /proc/loadavg; }
wait_for_quiet() {
  until awk -v l="$(load1)" -v m="$MAX_LOAD" 'BEGIN { exit !(l < m) }'; do
    say "Load $(load1) is not below $MAX_LOAD: waiting..."
    sleep 30
  done
}

# make_tree NAME FILES KIND: KIND is "empty", "sized" (the log-normal sizes) or "small".
make_tree() {
  local tree="$work/$1"
  [ -e "$work/$1.complete" ] && return
  say "Making $tree: $2 files..."
  rm -rf "$tree"
  python3 - "$tree" "$2" "$3" <<'PY'
import os, random, sys
root, files, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(20261216)
block = rng.randbytes(1 << 23) * 2 if kind != "empty" else b""
per_dir, per_top = 16, 50
made = leaf = 0
while made < files:
    d = os.path.join(root, "d%04d" % (leaf // per_top), "s%02d" % (leaf % per_top))
    os.makedirs(d, exist_ok=True)
    for i in range(min(per_dir, files - made)):
        path = os.path.join(d, "file%02d.dat" % i)
        if kind == "empty":
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        else:
            if kind == "sized":
                size = min(int(rng.lognormvariate(9.81, 1.5)), 8 << 20)
            else:
                size = rng.randrange(100, 4096)
            start = rng.randrange(1 << 23)
            with open(path, "wb") as f:
                f.write(block[start:start + size])
        made += 1
    leaf += 1
PY
  touch "$work/$1.complete"
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# side_by_side A B: once the machine is quiet, ROUNDS interleaved rounds of `timed A` and
# `timed B` (a function of the calling script that prints "wall cpu" for one run). Sets
# load_start and load_end, the medians wall_a, wall_b, cpu_a and cpu_b, and the ratios
# of B to A, ratio (wall) and cpu_ratio.
side_by_side() {
  local a=$1 b=$2 r job w c
  local -A walls cpus
  wait_for_quiet
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  for ((r = 0; r < ROUNDS; r++)); do
    for job in "$a" "$b"; do
      read -r w c < <(timed "$job")
      walls[$job]+="$w " cpus[$job]+="$c "
    done
  done
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  for job in "$a" "$b"; do say "  $job: wall ${walls[$job]}| cpu ${cpus[$job]}"; done
  wall_a=$(printf '%s\n' ${walls[$a]} | median)
  wall_b=$(printf '%s\n' ${walls[$b]} | median)
  cpu_a=$(printf '%s\n' ${cpus[$a]} | median)
  cpu_b=$(printf '%s\n' ${cpus[$b]} | median)
  ratio=$(awk -v x="$wall_b" -v y="$wall_a" 'BEGIN { printf "%.3f", x / y }')
  cpu_ratio=$(awk -v x="$cpu_b" -v y="$cpu_a" 'BEGIN { printf "%.3f", x / y }')
}
