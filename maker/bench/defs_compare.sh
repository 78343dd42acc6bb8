#!/usr/bin/env bash
# Loading and scanning with a large definitions set: the gateway's virus
# engine beside clamscan, on this machine in one run, with the same
# databases and the same files.
#
# The set: generated signatures (default 1,000,000) in the formats of
# ClamAV's databases at about the proportions of its published ones: 30%
# MD5 file hashes (.hdb), 25% SHA-256 file hashes (.hsb), 25% PE section
# hashes (.mdb), 12% body patterns (.ndb: plain hex, "??", "{n-m}" and "*"
# wildcards; any file, PE, ELF and text targets) and 8% logical signatures
# (.ldb: two to four sub-signatures, 1 in 200 with a PCRE), plus the
# project's own data/defs. Made by a seeded generator, so every run uses the
# same set. The gateway's set is made of these files by mkdefset (which
# checks each file in the engine first; not measured); clamscan reads the
# same files with -d. Random patterns share no prefixes, so libclamav's
# pattern tree is far larger than for a published set of the same count and
# both sides scan far slower than with ClamAV's own databases: a worst case,
# the same for both.
#
# The sample: 200 files of 4 KiB to 1 MiB (sizes spread evenly on a log
# scale): random bytes, text, log lines and padded binary records, seeded
# too; 11 of them carry something the set knows (hashes, patterns, logical
# signatures, EICAR), so both sides must report 11.
#
# Each side runs as one process, as the gateway's scanner loads a set: the
# engine through zel_engine_scan (ZELEngineInit on the set directory,
# heuristic level 3 as the gateway's default, ZELScanFile per file, close),
# clamscan with its archive and mail parsing off (the engine leaves those to
# the decomposition component) and its heuristics on (its default). Per
# round and side: a load run (the set and one small file) and a scan run
# (the set and the 200 files). Measured from outside, alike for both:
#   load time    the load run's wall time (start, load, scan a byte, end);
#   peak memory  the load run's maximum resident size (getrusage of the
#                child, max RSS);
#   scan rate    the sample's megabytes / (scan run - load run) seconds.
# Both are pinned with taskset to the same CPU set and take turns, round
# after round (which goes first alternates), so that whatever else the
# machine does falls on both alike. Prints per-round values, medians,
# min..max and the ratio engine / clamscan (per round, median and
# min..max); the engine's own load and scan times are printed beside them.
#
#   maker/bench/defs_compare.sh [signatures] [rounds]
#
# ZELORM_BENCH_CPUS names the CPU set (taskset -c; default: the last CPU,
# both sides are single-threaded). Called by scripts/bench defs, which has
# built build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
signatures=${1:-1000000}
rounds=${2:-3}
build=${ZELORM_BENCH_BUILD:-build/release}
bin=$build/bin
cpus=${ZELORM_BENCH_CPUS:-$(($(nproc) - 1))}

for tool in "$build/zel_engine_scan" "$bin/mkdefset"; do
    [ -x "$tool" ] || { echo "missing $tool: build with -DZELORM_BENCH=ON" >&2; exit 1; }
done
command -v clamscan >/dev/null || { echo "clamscan is missing (Debian package clamav)" >&2; exit 1; }

work=$(mktemp -d /tmp/zelorm-defsbench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/db" "$work/samples" "$work/common" "$work/locks"
chmod 700 "$work/common" "$work/locks"
cp data/defs/zelorm.ndb data/defs/zelorm.hdb "$work/db/"

echo "generating $signatures signatures and 200 sample files ..."
python3 - "$work" "$signatures" <<'EOF'
import hashlib, math, os, random, sys
work, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261211)  # the same set and sample every run

# --- the sample ---------------------------------------------------------
words = ("the of and to in is was for on that with as by at from his her "
         "message mail server report invoice account payment delivery order "
         "please find attached document update security notice customer "
         "total amount date number reference service support team").split()

# Lines are drawn from pools, so that a few hundred megabytes are made in
# seconds.
text_pool = [(" ".join(rng.choice(words) for _ in range(rng.randrange(6, 16))).capitalize()
              + ".\n") for _ in range(4000)]
log_pool = ["2026-12-%02d %02d:%02d:%02d host%d svc[%d]: %s id=%08x\n" % (
    rng.randrange(1, 29), rng.randrange(24), rng.randrange(60), rng.randrange(60),
    rng.randrange(9), rng.randrange(1, 65536), rng.choice(words), rng.getrandbits(32))
    for _ in range(4000)]

def drawn(pool, size):
    return "".join(rng.choices(pool, k=size // 40 + 1)).encode()[:size]

def text(size):
    return drawn(text_pool, size)

def logs(size):
    return drawn(log_pool, size)

def records(size):
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(24) + bytes(40)
    return bytes(out[:size])

makers = [lambda s: rng.randbytes(s), text, logs, records]
samples = []
for i in range(200):
    size = int(math.exp(rng.uniform(math.log(4096), math.log(1 << 20))))
    samples.append(bytearray(makers[i % 4](size)))

# What the set must find: patterns and logical signatures inside text files,
# whole-file hashes of random files, and EICAR.
def hexbytes(n):
    return rng.randbytes(n).hex()

planted_ndb = [hexbytes(rng.randrange(16, 33)) for _ in range(4)]
planted_ldb = [(hexbytes(12), hexbytes(12)) for _ in range(2)]
def plant(index, data):
    s = samples[index]
    at = rng.randrange(0, max(1, len(s) - len(data)))
    s[at:at + len(data)] = data
for k, sig in enumerate(planted_ndb):
    plant(1 + 4 * k, bytes.fromhex(sig))
for k, (a, b) in enumerate(planted_ldb):
    plant(21 + 4 * k, bytes.fromhex(a))
    plant(21 + 4 * k, bytes.fromhex(b))
eicar = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
samples[41] = bytearray(eicar)
hashed_md5 = [samples[60], samples[64]]
hashed_sha = [samples[68], samples[72]]
total_bytes = 0
for i, s in enumerate(samples):
    with open(os.path.join(work, "samples", "s%03d" % i), "wb") as f:
        f.write(s)
    total_bytes += len(s)
with open(os.path.join(work, "byte"), "wb") as f:
    f.write(b"\n")

# --- the set ------------------------------------------------------------
shares = [("hdb", 30), ("hsb", 25), ("mdb", 25), ("ndb", 12), ("ldb", 8)]
counts = {ext: total * share // 100 for ext, share in shares}
counts["hdb"] += total - sum(counts.values())

def hexsig():
    kind = rng.random()
    if kind < 0.70:
        return hexbytes(rng.randrange(16, 49))
    if kind < 0.85:
        return hexbytes(rng.randrange(6, 17)) + "??" + hexbytes(rng.randrange(6, 17))
    if kind < 0.95:
        lo = rng.randrange(2, 9)
        return hexbytes(rng.randrange(6, 17)) + "{%d-%d}" % (lo, lo + rng.randrange(1, 9)) + \
            hexbytes(rng.randrange(6, 17))
    return hexbytes(rng.randrange(6, 17)) + "*" + hexbytes(rng.randrange(6, 17))

def lines(ext, n):
    if ext == "hdb":
        for s in hashed_md5:
            yield "%s:%d:Bench.Planted.Md5.%d\n" % (hashlib.md5(s).hexdigest(), len(s), len(s))
        for i in range(n - len(hashed_md5)):
            yield "%s:%d:Bench.Md5.%d\n" % (hexbytes(16), rng.randrange(1024, 4 << 20), i)
    elif ext == "hsb":
        for s in hashed_sha:
            yield "%s:%d:Bench.Planted.Sha256.%d\n" % (hashlib.sha256(s).hexdigest(), len(s), len(s))
        for i in range(n - len(hashed_sha)):
            yield "%s:%d:Bench.Sha256.%d\n" % (hexbytes(32), rng.randrange(1024, 4 << 20), i)
    elif ext == "mdb":
        for i in range(n):
            yield "%d:%s:Bench.Section.%d\n" % (rng.randrange(512, 1 << 20, 512), hexbytes(16), i)
    elif ext == "ndb":
        for k, sig in enumerate(planted_ndb):
            yield "Bench.Planted.Pattern.%d:0:*:%s\n" % (k, sig)
        for i in range(n - len(planted_ndb)):
            target = rng.choice((0, 0, 0, 0, 1, 1, 6, 7))
            offset = "EP+0" if target == 1 and rng.random() < 0.2 else "*"
            yield "Bench.Pattern.%d:%d:%s:%s\n" % (i, target, offset, hexsig())
    elif ext == "ldb":
        for k, (a, b) in enumerate(planted_ldb):
            yield "Bench.Planted.Logical.%d;Engine:51-255,Target:0;0&1;%s;%s\n" % (k, a, b)
        for i in range(n - len(planted_ldb)):
            target = rng.choice((0, 0, 1, 1, 6))
            if rng.random() < 0.005:
                yield "Bench.Logical.%d;Engine:81-255,Target:%d;0&1;%s;0/%s[0-9]{2,8}%s/\n" % (
                    i, target, hexbytes(8), rng.choice(words), rng.choice(words))
                continue
            subs = [hexsig() for _ in range(rng.randrange(2, 5))]
            n_subs = len(subs)
            # Every sub-signature must take part in the expression.
            expr = rng.choice({2: ("0&1", "0|1", "0&1"),
                               3: ("(0|1)&2", "(0&1)|2", "0&1&2"),
                               4: ("(0&1)|(2&3)", "(0|1)&(2|3)", "0&1&2&3")}[n_subs])
            yield "Bench.Logical.%d;Engine:51-255,Target:%d;%s;%s\n" % (i, target, expr, ";".join(subs))

for ext, _ in shares:
    with open(os.path.join(work, "db", "bench." + ext), "w") as f:
        f.writelines(lines(ext, counts[ext]))
with open(os.path.join(work, "about"), "w") as f:
    f.write("%d signatures (%s), 200 files %.1f MB\n" % (
        total, ", ".join("%s %d" % (ext, counts[ext]) for ext, _ in shares), total_bytes / 1e6))
    f.write("%d\n" % total_bytes)
EOF

echo "making the gateway's set with mkdefset (each file checked in the engine) ..."
set_dir=$(ZELORM_REGISTRY="$work/registry.reg" ZELORM_LOCK_DIR="$work/locks" \
    "$bin/mkdefset" --common-files "$work/common" --date "$(date -u +%Y%m%d)" --revision 1 \
    --app ZELORM_20 "$work"/db/*)

python3 - "$work" "$set_dir" "$build/zel_engine_scan" "$cpus" "$rounds" <<'EOF'
import os, statistics, subprocess, sys, time
work, set_dir, engine_scan, cpus, rounds = sys.argv[1:6]
rounds = int(rounds)
about, total_bytes = open(os.path.join(work, "about")).read().split("\n")[:2]
total_bytes = int(total_bytes)
samples = sorted(os.path.join(work, "samples", n) for n in os.listdir(os.path.join(work, "samples")))
one = [os.path.join(work, "byte")]
db = os.path.join(work, "db")

def engine(files):
    return [engine_scan, set_dir] + files
def clamscan(files):
    return ["clamscan", "--no-summary", "--infected", "--scan-archive=no", "--scan-mail=no",
            "-d", db] + files

def measured(argv):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        outfd = os.open(os.path.join(work, "out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(outfd, 1)
        os.dup2(outfd, 2)
        try:
            os.execvp("taskset", ["taskset", "-c", cpus] + argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    out = open(os.path.join(work, "out")).read()
    code = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_maxrss, out, code

def infected(side, out):
    if side == "engine":
        words = out.split()
        return int(words[words.index("infected") + 1])
    return sum(1 for line in out.splitlines() if line.endswith(" FOUND"))

sides = {"engine": engine, "clamscan": clamscan}
values = {s: {"load": [], "rss": [], "rate": [], "found": [], "own": []} for s in sides}
for r in range(rounds):
    order = ["engine", "clamscan"] if r % 2 == 0 else ["clamscan", "engine"]
    for side in order:
        load, rss, out, code = measured(sides[side](one))
        if code != 0:
            sys.exit("%s load run failed (%d): %s" % (side, code, out[-2000:]))
        scan, _, out, code = measured(sides[side](samples))
        # clamscan exits 1 when it found something.
        if code not in (0, 1) or (side == "engine" and code != 0):
            sys.exit("%s scan run failed (%d): %s" % (side, code, out[-2000:]))
        v = values[side]
        v["load"].append(load)
        v["rss"].append(rss / 1024.0)
        v["rate"].append(total_bytes / 1e6 / max(scan - load, 1e-3))
        v["found"].append(infected(side, out))
        if side == "engine":
            w = out.split()
            v["own"].append((float(w[w.index("load") + 1]),
                             total_bytes / 1e6 / max(float(w[w.index("scan") + 1]), 1e-3)))
    print("round %d: engine load %.2f s, %.0f MiB, %.1f MB/s | clamscan load %.2f s, %.0f MiB, %.1f MB/s"
          % (r + 1, values["engine"]["load"][-1], values["engine"]["rss"][-1],
             values["engine"]["rate"][-1], values["clamscan"]["load"][-1],
             values["clamscan"]["rss"][-1], values["clamscan"]["rate"][-1]), flush=True)

def spread(xs, fmt):
    return (fmt + " [" + fmt + ".." + fmt + "]") % (statistics.median(xs), min(xs), max(xs))

print()
print("definitions: " + about)
print("pinned to CPUs %s (taskset -c %s), %d rounds, turns alternating; median [min..max]"
      % (cpus, cpus, rounds))
print("%-16s %-26s %-26s %s" % ("", "gateway engine", "clamscan", "ratio engine/clamscan"))
rows = [("load seconds", "load", "%.2f"), ("peak memory MiB", "rss", "%.0f"),
        ("scan MB/s", "rate", "%.1f")]
for label, key, fmt in rows:
    e, c = values["engine"][key], values["clamscan"][key]
    ratios = [a / b for a, b in zip(e, c)]
    print("%-16s %-26s %-26s %s" % (label, spread(e, fmt), spread(c, fmt), spread(ratios, "%.2f")))
print("%-16s %-26s %-26s" % ("files found", ",".join(map(str, sorted(set(values["engine"]["found"])))),
                              ",".join(map(str, sorted(set(values["clamscan"]["found"]))))))
own = values["engine"]["own"]
print("engine's own clock: load %s s, scan %s MB/s"
      % (spread([o[0] for o in own], "%.2f"), spread([o[1] for o in own], "%.1f")))
if set(values["engine"]["found"]) != {11} or set(values["clamscan"]["found"]) != {11}:
    print("WARNING: both sides should find 11 files")
EOF
