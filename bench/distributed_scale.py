#!/usr/bin/python3
"""Files per second of kelto.distributed on this machine for 1, 2, 4 and all
worker processes, and of `kelto apply --out-dir` on the same batch; then the
whole commands paired: `python3 -m kelto.distributed --out-dir` (its local
cluster started and stopped) against `kelto apply --out-dir`, run in turn.

    bench/distributed_scale.py [--files 240] [--work DIR] [--paired-files 24]
                               [--pairs 5] [--inputs DIR]

The batch is made once in DIR (default build/scale): the bundled samples
(and those of ../shared/samples when present) upscaled by ImageMagick to
12 to 24 megapixels, JPEG quality 92, and copied to make --files files; the
paired batch is the first --paired-files of them, or the JPEGs of --inputs.
Needs ImageMagick (convert) and Dask (python3-distributed)."""

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# The build tree's copy of the package, which knows where the runtime is.
sys.path.insert(0, os.path.join(ROOT, "build", "native", "python"))

SIZES = ["4000x3000", "4900x3270", "5400x3600", "6000x4000"]  # 12 to 24 megapixels


def sources():
    found = [os.path.join(ROOT, "samples", n) for n in ("rocket.jpg", "chelsea.pam")]
    shared = os.path.join(ROOT, "..", "shared", "samples")
    if os.path.isdir(shared):
        found += [os.path.join(shared, n) for n in sorted(os.listdir(shared))
                  if n.endswith((".png", ".jpg"))]
    return found


def make_batch(folder, count):
    base = os.path.join(folder, "base")
    batch = os.path.join(folder, f"in-{count}")
    if os.path.isdir(batch) and len(os.listdir(batch)) == count:
        return sorted(os.path.join(batch, n) for n in os.listdir(batch))
    os.makedirs(base, exist_ok=True)
    jobs, bases = [], []
    for i, src in enumerate(sources()):
        for j, size in enumerate(SIZES):
            out = os.path.join(base, f"s{i}-{j}.jpg")
            bases.append(out)
            if not os.path.exists(out):
                jobs.append(subprocess.Popen(["convert", src, "-resize", size + "!",
                                              "-quality", "92", out]))
    for job in jobs:
        if job.wait() != 0:
            sys.exit("convert failed")
    shutil.rmtree(batch, ignore_errors=True)
    os.makedirs(batch)
    paths = []
    for k in range(count):
        path = os.path.join(batch, f"photo{k:04d}.jpg")
        shutil.copyfile(bases[k % len(bases)], path)
        paths.append(path)
    return paths


def timed(run):
    start = time.monotonic()
    run()
    return time.monotonic() - start


def paired(photos, out, pairs):
    """Each command's seconds, run in turn `pairs` times, and their ratios."""
    tool = os.path.join(ROOT, "build", "native", "bin", "kelto")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", "native", "python"))
    commands = {
        "tool": [tool, "apply", "--out-dir", out] + photos,
        "dask": [sys.executable, "-m", "kelto.distributed", "--out-dir", out] + photos,
    }
    rows = []
    for _ in range(pairs):
        seconds = {}
        for name, words in commands.items():
            shutil.rmtree(out, ignore_errors=True)
            seconds[name] = timed(lambda: subprocess.run(words, env=env, check=True,
                                                         stderr=subprocess.DEVNULL))
        rows.append((seconds["tool"], seconds["dask"]))
        print(f"kelto apply {seconds['tool']:.2f} s, kelto.distributed {seconds['dask']:.2f} s: "
              f"{seconds['dask'] / seconds['tool']:.2f}x", flush=True)
    shutil.rmtree(out, ignore_errors=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=240)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "scale"))
    parser.add_argument("--paired-files", type=int, default=24)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--inputs", help="a folder of JPEGs for the paired commands")
    parser.add_argument("--paired-only", action="store_true")
    args = parser.parse_args()

    import distributed
    import kelto.distributed as kd

    out = os.path.join(args.work, "out")
    if args.inputs:
        batch = sorted(os.path.join(args.inputs, n) for n in os.listdir(args.inputs)
                       if n.endswith(".jpg"))[:args.paired_files]
    else:
        batch = make_batch(args.work, args.files)[:args.paired_files]
    pairs = paired(batch, out, args.pairs)
    ratios = sorted(d / t for t, d in pairs)
    print(f"\n{len(batch)} files, {args.pairs} pairs: kelto.distributed / kelto apply "
          f"median {ratios[len(ratios) // 2]:.2f}x (from {ratios[0]:.2f} to {ratios[-1]:.2f})\n")
    if args.paired_only:
        return

    photos = make_batch(args.work, args.files)
    cores = os.cpu_count() or 1
    rows = []
    for workers in sorted({1, 2, 4, cores}):
        if workers > cores:
            continue
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None)
        with distributed.Client(cluster) as client:
            shutil.rmtree(out, ignore_errors=True)
            seconds = timed(lambda: kd.apply_files(photos, out, client=client))
        cluster.close()
        rows.append((f"kelto.distributed, {workers} worker process(es)", seconds))
        print(f"{rows[-1][0]}: {len(photos) / seconds:.2f} files/s", flush=True)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tool = os.path.join(ROOT, "build", "native", "bin", "kelto")
    seconds = timed(lambda: subprocess.run([tool, "apply", "--out-dir", out] + photos,
                                           check=True))
    rows.append(("kelto apply --out-dir (one process)", seconds))
    shutil.rmtree(out, ignore_errors=True)

    print(f"\n{len(photos)} JPEG photographs of 12 to 24 megapixels, {cores} cores\n")
    print("| run | seconds | files/s |")
    print("|---|---|---|")
    for name, seconds in rows:
        print(f"| {name} | {seconds:.1f} | {len(photos) / seconds:.2f} |")


if __name__ == "__main__":
    main()
