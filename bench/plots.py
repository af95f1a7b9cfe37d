#!/usr/bin/python3
"""The benchmarks' two pictures, as PNG files (Debian's python3-matplotlib).

    bench/plots.py scaling [--bench PATH] [--threads 1,2,4,8,15] [--out FILE]
        Runs kelto_bench once per thread count (its all-thread rows at that
        count, 4096 x 4096) and plots Mpix/s against threads for each kernel
        through the runtime, with memcpy and the non-temporal copy on as
        many threads as the rooflines. The figures are also written beside
        the picture as JSON.

    bench/plots.py end-to-end [--results FILE] [--out FILE]
        Plots the wall times of bench/end_to_end.py's run (its --json FILE):
        kelto apply against vips copy for each input and output format and
        for the batch, with each command's peak memory over its bar.

Defaults: build/native/bin/kelto_bench, docs/bench-scaling.png and
docs/bench-end-to-end.png (the README shows them).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = ("kelto01", "kelto23", "kelto45")


def pyplot():
    try:
        import matplotlib
    except ImportError:
        sys.exit("plots.py needs matplotlib: apt-get install python3-matplotlib, and run it "
                 "with /usr/bin/python3")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def bench_rates(bench, threads):
    """Mpix/s of the 4096 x 4096 copies and kernels (through the runtime) on
    `threads` threads: each row's median over its repetitions."""
    names = "(memcpy|ntcopy|kelto01/4096x4096/runtime|kelto23/4096x4096/runtime|" \
            "kelto45/4096x4096/runtime)"
    pattern = "^%s(/4096x4096)?/threads:%d/" % (names, threads)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([bench, "--threads=%d" % threads, "--benchmark_filter=" + pattern,
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        report = json.load(open(out.name))
    rates = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        name = run["run_name"].split("/")[0]
        rates[{"ntcopy": "nt copy"}.get(name, name)] = run["items_per_second"] / 1e6
    return rates


def scaling(args):
    plt = pyplot()
    counts = [int(t) for t in args.threads.split(",")]
    figures = {}
    for t in counts:
        print("kelto_bench on %d thread%s" % (t, "" if t == 1 else "s"), flush=True)
        figures[t] = bench_rates(args.bench, t)
    with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
        json.dump({"load_average": os.getloadavg(), "mpix_per_s": figures}, f, indent=1)
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    for name, style in (("memcpy", ":"), ("nt copy", "--")):
        ax.plot(counts, [figures[t].get(name, float("nan")) for t in counts], style, color="gray",
                label=name + " (roofline)")
    for kernel in KERNELS:
        ax.plot(counts, [figures[t].get(kernel, float("nan")) for t in counts], "o-",
                label=kernel + ", runtime")
    ax.set_xlabel("threads")
    ax.set_ylabel("Mpix/s (4096 x 4096)")
    ax.set_xticks(counts)
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title("Thread scaling, %d cores, load %.0f during the run" %
                 (os.cpu_count() or 1, os.getloadavg()[1]), fontsize=10)
    fig.tight_layout()
    fig.savefig(args.out)
    print("wrote %s" % args.out)


def end_to_end(args):
    plt = pyplot()
    results = json.load(open(args.results))
    groups = [g for g in results["groups"] if "vips copy" in g["commands"]]
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=110)
    width = 0.38
    for i, g in enumerate(groups):
        for j, (name, colour) in enumerate((("kelto apply", "tab:blue"),
                                            ("vips copy", "tab:orange"))):
            c = g["commands"][name]
            x = i + (j - 0.5) * width
            ax.bar(x, c["wall"], width, color=colour, label=name if i == 0 else None)
            ax.text(x, c["wall"], "%.0f MB" % c["peak_mb"], ha="center", va="bottom", fontsize=7)
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([g["label"] for g in groups], fontsize=8)
    ax.set_ylabel("median wall time (s)")
    ax.legend(fontsize=8)
    ax.grid(axis="y", alpha=0.3)
    loads = results.get("load_average", [[0, 0, 0], [0, 0, 0]])
    ax.set_title("End to end against vips copy, %d cores, load %.0f to %.0f (paired rounds; "
                 "peak memory over each bar)" % (results.get("cores", 0), loads[0][0], loads[1][0]),
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(args.out)
    print("wrote %s" % args.out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="plot", required=True)
    s = sub.add_parser("scaling")
    s.add_argument("--bench", default=os.path.join(ROOT, "build", "native", "bin", "kelto_bench"))
    s.add_argument("--threads", default=",".join(
        str(t) for t in sorted({1, 2, 4, 8, os.cpu_count() or 1}) if t <= (os.cpu_count() or 1)))
    s.add_argument("--out", default=os.path.join(ROOT, "docs", "bench-scaling.png"))
    e = sub.add_parser("end-to-end")
    e.add_argument("--results", default=os.path.join(ROOT, "build", "end-to-end", "results.json"))
    e.add_argument("--out", default=os.path.join(ROOT, "docs", "bench-end-to-end.png"))
    args = parser.parse_args()
    (scaling if args.plot == "scaling" else end_to_end)(args)


if __name__ == "__main__":
    main()
