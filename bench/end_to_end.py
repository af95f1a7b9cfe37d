#!/usr/bin/python3
"""kelto apply on a 24-megapixel JPEG against a plain decode and re-encode.

Makes a 6000 x 4000 JPEG from samples/rocket.jpg (ImageMagick: Lanczos to
1500 x 1000, tiled 4 x 4, 4:2:0, quality 92; the same file for the same
ImageMagick), then times, in paired runs (each round runs every command once,
in turn):

    kelto apply IN OUT.jpg                      (the default look; the input's quality 92, 4:2:0)
    vips copy IN OUT.jpg[Q=92]
    djpeg IN | cjpeg -quality 92 > OUT.jpg

and a batch of 32 copies of the file on all cores: kelto apply with
--out-dir (its own jobs), vips copy and djpeg | cjpeg as one process per file,
as many at once as there are cores. Then the same picture as a PNG
(ImageMagick's, from the JPEG) and as a PAM:

    kelto apply IN.png OUT.jpg, vips copy IN.png OUT.jpg[Q=92]
    kelto apply IN.png OUT.png, vips copy IN.png OUT.png
    kelto apply IN.pam OUT.jpg It prints the median wall time, the
median of the per-round ratios to vips copy, and the peak memory (the
largest resident size of any process of the command) and the CPU time of
all its processes (what a loaded machine distorts least), with the load average
before and after, since the machine may be shared.

    bench/end_to_end.py [--kelto PATH] [--before PATH] [--rounds N] [--batch-rounds N]
                        [--batch N] [--work DIR] [--json FILE]

Defaults: out/native/bin/kelto, 9 rounds, 3 batch rounds, a batch of 32,
build/end-to-end, its results.json (bench/plots.py end-to-end draws it).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BATCH = 32


def make_input(work):
    path = os.path.join(work, "photo-24mp.jpg")
    if not os.path.exists(path):
        subprocess.run(
            ["convert", os.path.join(ROOT, "samples", "rocket.jpg"), "-filter", "Lanczos",
             "-resize", "1500x1000!", "-write", "mpr:tile", "+delete", "-size", "6000x4000",
             "tile:mpr:tile", "-sampling-factor", "2x2", "-quality", "92", path],
            check=True)
    return path


def converted(source, extension):
    """The JPEG's pixels in another format (ImageMagick's PNG, a PAM)."""
    path = os.path.splitext(source)[0] + extension
    if not os.path.exists(path):
        subprocess.run(["convert", source, path], check=True)
    return path


def other_input_commands(kelto, before, source, work, extension):
    out = os.path.join(work, "out")
    commands = {"kelto apply": [kelto, "apply", "--quiet", source, out + "-kelto" + extension]}
    if before:
        commands["kelto apply, before"] = [before, "apply", "--quiet", source,
                                           out + "-before" + extension]
    if source.endswith(".png"):
        commands["vips copy"] = ["vips", "copy", source,
                                 out + "-vips" + extension + ("[Q=92]" if extension == ".jpg" else "")]
    return commands


def run(command):
    """Wall seconds, the peak resident size (MB) of the largest process and
    the CPU seconds (user and system) of all its processes."""
    start = time.perf_counter()
    child = subprocess.Popen(command, shell=isinstance(command, str),
                             stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("failed (%d): %s" % (child.returncode, command))
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def single_commands(kelto, before, source, work):
    out = os.path.join(work, "out")
    commands = {"kelto apply": [kelto, "apply", source, out + "-kelto.jpg"]}
    if before:
        commands["kelto apply, before"] = [before, "apply", source, out + "-before.jpg"]
    return commands | {
        "vips copy": ["vips", "copy", source, out + "-vips.jpg[Q=92]"],
        "djpeg \\| cjpeg": "djpeg '%s' | cjpeg -quality 92 > '%s-djpeg.jpg'" % (source, out),
    }


def batch_commands(kelto, before, files, work, cores):
    def folder(name):
        path = os.path.join(work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    listed = " ".join("'%s'" % f for f in files)

    def parallel(each, name):
        # One process per file, `cores` at once; $1 the input, $2 the folder.
        return "printf '%%s\\n' %s | xargs -P %d -I{} sh -c '%s' _ {} '%s'" % (
            listed, cores, each, folder(name))

    commands = {"kelto apply": lambda: [kelto, "apply", *files, "--out-dir", folder("batch-kelto")]}
    if before:
        commands["kelto apply, before"] = lambda: [before, "apply", *files, "--out-dir",
                                                   folder("batch-before")]
    return commands | {
        "vips copy": lambda: parallel('vips copy "$1" "$2/$(basename "$1")[Q=92]"', "batch-vips"),
        "djpeg \\| cjpeg": lambda: parallel(
            'djpeg "$1" | cjpeg -quality 92 > "$2/$(basename "$1")"', "batch-djpeg"),
    }


def rounds(commands, count, fresh):
    """Runs every command once per round, in turn; per command the lists of
    wall times, peak sizes and CPU times."""
    results = {name: ([], [], []) for name in commands}
    for _ in range(count):
        for name, command in commands.items():
            for values, value in zip(results[name], run(command() if fresh else command)):
                values.append(value)
    return results


def report(title, results, files=1, label=None, groups=None):
    """Prints the table; with `groups`, adds its figures there as `label`."""
    vips = results["vips copy"][0] if "vips copy" in results else None
    if groups is not None:
        groups.append({"label": label, "files": files, "commands": {
            name: {"wall": statistics.median(walls), "peak_mb": max(peaks),
                   "cpu": statistics.median(cpus),
                   "vs_vips": statistics.median(w / v for w, v in zip(walls, vips))
                   if vips else None}
            for name, (walls, peaks, cpus) in results.items()}})
    print(title)
    print("| command | median wall | vs vips copy (median of pairs) | files/s | peak memory "
          "| CPU (median) |")
    print("|---|---|---|---|---|---|")
    for name, (walls, peaks, cpus) in results.items():
        ratio = "%.2f" % statistics.median(w / v for w, v in zip(walls, vips)) if vips else "-"
        print("| %s | %.3f s | %s | %.1f | %.0f MB | %.2f s |" %
              (name, statistics.median(walls), ratio, files / statistics.median(walls),
               max(peaks), statistics.median(cpus)))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelto", default=os.path.join(ROOT, "out", "native", "bin", "kelto"))
    parser.add_argument("--before", help="another kelto to time beside it (an older build)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--batch-rounds", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "end-to-end"))
    parser.add_argument("--batch", type=int, default=BATCH, help="files in the batch")
    parser.add_argument("--json", help="also writes the figures here (bench/plots.py end-to-end "
                        "draws them); default WORK/results.json")
    args = parser.parse_args()
    for tool in ("convert", "vips", "djpeg", "cjpeg", args.kelto):
        if shutil.which(tool) is None:
            sys.exit("end_to_end.py needs %s (scripts/deps.sh installs the tools)" % tool)
    os.makedirs(args.work, exist_ok=True)
    source = make_input(args.work)
    cores = os.cpu_count() or 1
    files = []
    for i in range(args.batch):
        path = os.path.join(args.work, "batch-in", "photo-%02d.jpg" % i)
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(source, path)
        files.append(path)

    before = os.getloadavg()
    print("kelto: %s" % args.kelto)
    if args.before:
        print("before: %s" % args.before)
    print("input: %s (6000 x 4000, %.1f MB), %d cores, load average %.1f %.1f %.1f at the start"
          % (source, os.path.getsize(source) / 1e6, cores, *before))
    print()
    single = single_commands(args.kelto, args.before, source, args.work)
    rounds(single, 1, False)  # warms the page cache and the libraries
    groups = []
    report("One file, %d rounds:" % args.rounds, rounds(single, args.rounds, False),
           label="JPEG to JPEG", groups=groups)
    batch = batch_commands(args.kelto, args.before, files, args.work, cores)
    report("A batch of %d files on all cores, %d rounds (peak: the largest process):"
           % (args.batch, args.batch_rounds), rounds(batch, args.batch_rounds, True), args.batch,
           label="%d JPEGs, all cores" % args.batch, groups=groups)
    for extension, output in ((".png", ".jpg"), (".png", ".png"), (".pam", ".jpg")):
        other = converted(source, extension)
        commands = other_input_commands(args.kelto, args.before, other, args.work, output)
        rounds(commands, 1, False)
        report("The picture as a %s (%.1f MB) to a %s, %d rounds:"
               % (extension[1:].upper(), os.path.getsize(other) / 1e6,
                  "JPEG" if output == ".jpg" else "PNG", args.rounds),
               rounds(commands, args.rounds, False),
               label="%s to %s" % (extension[1:].upper(), "JPEG" if output == ".jpg" else "PNG"),
               groups=groups)
    png = os.path.join(args.work, "out-kelto.png")
    if os.path.exists(png) and os.path.exists(os.path.join(args.work, "out-vips.png")):
        print("PNG sizes: kelto %d bytes, vips copy %d bytes" %
              (os.path.getsize(png), os.path.getsize(os.path.join(args.work, "out-vips.png"))))
    print("load average %.1f %.1f %.1f at the end" % os.getloadavg())
    path = args.json or os.path.join(args.work, "results.json")
    with open(path, "w") as f:
        json.dump({"load_average": [before, os.getloadavg()], "cores": cores, "groups": groups},
                  f, indent=1)
    print("figures in %s" % path)


if __name__ == "__main__":
    main()
