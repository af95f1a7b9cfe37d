#!/usr/bin/env python3
"""A long batch under load: 5,000 small files through one `kelto apply
--out-dir` and the same through kelto.distributed on a local cluster. For
the tool and for each worker process it prints the peak resident memory
over the first and over the last thousand files, and the open file
descriptors at the start (the tool's after its first files, a worker's
before the batch) and at the end (the tool's last sample, a worker's after
the batch).

    bench/batch_soak.py [--files 5000] [--work DIR] [--jobs N] [--workers N]

The inputs are the bundled sample cut into 160x120 tiles (PAM and JPEG in
turn), made once in DIR (default build/soak). A figure, not a test: a
steady batch keeps the last thousand within a few per cent of the first,
and its descriptors where they began."""

import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "build", "native", "python"))
TOOL = os.path.join(ROOT, "build", "native", "bin", "kelto")
PHASE = 1000  # files in the first and the last phase compared


def tiles(count, folder):
    """count small photographs, cut from the bundled sample."""
    import numpy

    made = os.path.join(folder, f"in-{count}")
    if os.path.isdir(made) and len(os.listdir(made)) == count:
        return sorted(os.path.join(made, n) for n in os.listdir(made))
    shutil.rmtree(made, ignore_errors=True)
    os.makedirs(made)
    with open(os.path.join(ROOT, "samples", "chelsea.pam"), "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    width, height, depth = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
    photo = numpy.frombuffer(data[end:], numpy.uint8).reshape(height, width, depth)[:, :, :3]
    paths = []
    for i in range(count):
        y = (i * 37) % (height - 120)
        x = (i * 53) % (width - 160)
        tile = numpy.ascontiguousarray(photo[y:y + 120, x:x + 160])
        path = os.path.join(made, f"t{i:05d}.pam")
        with open(path, "wb") as f:
            f.write(b"P7\nWIDTH 160\nHEIGHT 120\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n")
            f.write(tile.tobytes())
        paths.append(path)
    # Every other file a JPEG, written by the tool itself.
    jpegs = paths[1::2]
    out = os.path.join(folder, "jpeg-tmp")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([TOOL, "apply", "--strength", "0", "--format", "jpg", "--out-dir", out]
                   + jpegs, check=True)
    for path in jpegs:
        os.unlink(path)
        shutil.move(os.path.join(out, os.path.basename(path)[:-4] + ".jpg"), path[:-4] + ".jpg")
    shutil.rmtree(out)
    return sorted(os.path.join(made, n) for n in os.listdir(made))


def status_of(pid):
    """Resident memory now (KiB) and open descriptors, or None once gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration):
        return None


class Watch:
    """Samples processes while a counter of finished files rises: the peak
    memory in the first and in the last PHASE files, and the descriptors
    after the first files and at the last sample before the end."""

    def __init__(self, pids, total, done):
        self.pids, self.total, self.done = pids, total, done
        self.first = {p: 0 for p in pids}
        self.last = {p: 0 for p in pids}
        self.fds_start, self.fds_end = {}, {}
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            done = self.done()
            for pid in self.pids:
                now = status_of(pid)
                if now is None:
                    continue
                rss, fds = now
                if 0 < done <= PHASE:
                    self.first[pid] = max(self.first[pid], rss)
                    self.fds_start.setdefault(pid, fds)
                if done > self.total - PHASE:
                    self.last[pid] = max(self.last[pid], rss)
                    self.fds_end[pid] = fds  # the last sample stands
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()


def rows_of(name, watch):
    rows = []
    for pid in watch.pids:
        first, last = watch.first[pid], watch.last[pid]
        change = 100.0 * (last - first) / first if first else float("nan")
        rows.append((f"{name} (pid {pid})", first, last, change,
                     watch.fds_start.get(pid), watch.fds_end.get(pid)))
    return rows


def soak_tool(paths, out, jobs):
    shutil.rmtree(out, ignore_errors=True)
    words = [TOOL, "apply", "--verbose", "--out-dir", out] + (["--jobs", str(jobs)] if jobs else [])
    run = subprocess.Popen(words + paths, stderr=subprocess.PIPE, text=True)
    done = [0]

    def count():
        for line in run.stderr:
            if line.startswith("kelto: wrote "):
                done[0] += 1

    reader = threading.Thread(target=count, daemon=True)
    reader.start()
    watch = Watch([run.pid], len(paths), lambda: done[0])
    run.wait()
    reader.join()
    watch.stop()
    if run.returncode != 0:
        sys.exit(f"kelto apply failed ({run.returncode})")
    return rows_of("kelto apply", watch)


def soak_distributed(paths, out, workers):
    import kelto.distributed as kd

    shutil.rmtree(out, ignore_errors=True)
    cluster = kd._LocalCluster(workers)
    try:
        cluster.client.wait_for_workers(cluster.processes, timeout=120)
        pids = sorted(cluster.client.run(os.getpid).values())
        idle = {pid: (status_of(pid) or (0, None))[1] for pid in pids}
        done = [0]

        class Counter:
            def write(self, text):
                done[0] += text.count("kelto: wrote ")

            def flush(self):
                pass

            def isatty(self):
                return False

        watch = Watch(pids, len(paths), lambda: done[0])
        watch.fds_start.update(idle)  # before the batch, the worker idle
        words = ["--threads", str(cluster.threads), "--out-dir", out, "--"] + paths
        report = kd.run_words(words, client=cluster.client, stream=Counter(), verbose=True)
        time.sleep(0.2)
        watch.stop()
        for pid in pids:
            now = status_of(pid)
            if now is not None:
                watch.fds_end[pid] = now[1]
        if report.failed:
            sys.exit(f"kelto.distributed: {len(report.failed)} failed: {report.failed[:2]}")
    finally:
        cluster.close()
    return rows_of("kelto.distributed worker", watch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "soak"))
    parser.add_argument("--jobs", type=int, default=0)
    parser.add_argument("--workers", type=int)
    args = parser.parse_args()
    if args.files < 2 * PHASE:
        sys.exit(f"--files must be at least {2 * PHASE}")
    paths = tiles(args.files, args.work)
    rows = soak_tool(paths, os.path.join(args.work, "out-tool"), args.jobs)
    rows += soak_distributed(paths, os.path.join(args.work, "out-dask"), args.workers)
    print(f"\n{len(paths)} files of 160x120 (PAM and JPEG), peak resident memory over the "
          f"first and the last {PHASE} files\n")
    print("| process | first (MiB) | last (MiB) | change | fds at the start | fds at the end |")
    print("|---|---|---|---|---|---|")
    for name, first, last, change, start, end in rows:
        print(f"| {name} | {first / 1024:.1f} | {last / 1024:.1f} | {change:+.1f}% | {start} | "
              f"{end} |")


if __name__ == "__main__":
    main()
