# Interleaved rounds of the check runs @WORK/with.cfg and @WORK/without.cfg, each one's
# output in WORK/with.out and WORK/without.out; prints the medians of wall time and CPU
# time (user + system, of the run alone) and their ratios. With --from-baseline, each run
# starts from a copy of WORK/with-baseline.idx or WORK/without-baseline.idx.
#
# Usage: python3 bench/with_without.py ZANTOR WORK ROUNDS [--from-baseline]
import resource, shutil, statistics, subprocess, sys, time
zantor, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
from_baseline = sys.argv[4:] == ["--from-baseline"]
wall = {"with": [], "without": []}
cpu = {"with": [], "without": []}
for _ in range(rounds):
    for kind in ("with", "without"):
        if from_baseline:
            shutil.copyfile(f"{work}/{kind}-baseline.idx", f"{work}/{kind}.idx")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        with open(f"{work}/{kind}.out", "w") as out:
            subprocess.run([zantor, f"@{work}/{kind}.cfg"], stdout=out)
        t1 = time.perf_counter()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall[kind].append(t1 - t0)
        cpu[kind].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
w = {k: statistics.median(v) for k, v in wall.items()}
c = {k: statistics.median(v) for k, v in cpu.items()}
print(f"median wall time with PACKAGES: {w['with']*1000:.1f} ms, without: {w['without']*1000:.1f} ms, ratio {w['with']/w['without']:.3f}")
print(f"median CPU time (user + system) with: {c['with']*1000:.1f} ms, without: {c['without']*1000:.1f} ms, ratio {c['with']/c['without']:.3f}")
