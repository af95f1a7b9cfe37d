#!/usr/bin/python3
"""Files per second of kelto.distributed on this machine for 1, 2, 4 and all
worker processes, and of `kelto apply --out-dir` on the same batch.

    bench/distributed_scale.py [--files 240] [--work DIR]

The batch is made once in DIR (default build/scale): the bundled samples
(and those of ../shared/samples when present) upscaled by ImageMagick to
12 to 24 megapixels, JPEG quality 92, and copied to make --files files.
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=240)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "scale"))
    args = parser.parse_args()

    import distributed
    import kelto.distributed as kd

    photos = make_batch(args.work, args.files)
    out = os.path.join(args.work, "out")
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
