"""kelto on a Dask cluster: `kelto apply` over many files, one task per file
(small files a few to a task), each written exactly once.

    kelto.distributed.apply_files(inputs, out_dir, client=None, **options)
    python3 -m kelto.distributed IN... --out-dir DIR [--scheduler ADDRESS]
                                 [--resume] [--workers N] [kelto apply options]

Each worker process opens one session (the module loaded once, kept for
every task it runs) and writes each output as the tool does: whole, under
its final name, or not at all. A task whose worker dies is run again
elsewhere by the scheduler; it writes the same bytes. The client records
every finished file in a manifest beside the outputs (.kelto-manifest.jsonl),
and --resume skips a file only when the manifest says it was finished from
the same input with the same options and the output still has the recorded
size and digest.
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time

from . import _files

MANIFEST = ".kelto-manifest.jsonl"

# Files smaller than this go several to a task, up to kGroupBytes a task, so
# that scheduling does not cost more than the work.
SMALL_FILE = 1 << 20
GROUP_BYTES = 8 << 20
GROUP_FILES = 16


class Report:
    """What a batch did: `done` and `skipped` hold inputs, `failed` holds
    (input, reason) pairs; `status` is the tool's exit status."""

    def __init__(self):
        self.done = []
        self.skipped = []
        self.failed = []
        self.results = []  # per file: input, output, task key, worker pid, ...
        self.seconds = 0.0

    @property
    def status(self):
        return 1 if self.failed else 0


def option_words(options):
    """Keyword options as the tool's words: strength=0.5 -> --strength 0.5,
    opaque=True -> --opaque; None and False are left out."""
    words = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            words.append(flag)
        else:
            words += [flag, value.hex() if isinstance(value, float) else str(value)]
    return words


# --- on the workers -------------------------------------------------------

# This worker process's session and the words it was opened with, shared by
# its threads (a session works on several files at once). A process can
# hold one loaded module at a time, so a batch with other options closes
# the last one's session.
_session_of = [None, None]
_session_lock = threading.Lock()


def _session(words):
    with _session_lock:
        if _session_of[0] != words:
            if _session_of[1] is not None:
                _session_of[1].close()
            _session_of[:] = [None, None]
            _session_of[:] = [words, _files.Session(list(words))]
        return _session_of[1]


def _digest(path):
    sha = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
            sha.update(chunk)
    return size, sha.hexdigest()


def run_group(group, words):
    """A task: each (input, output) of the group through this worker's
    session. A file that fails is reported in the result; the others go on."""
    results = []
    for input_path, output_path in group:
        start = time.monotonic()
        result = {"input": input_path, "output": output_path, "pid": os.getpid()}
        try:
            _session(words).apply(input_path, output_path)
            result["bytes"], result["sha256"] = _digest(output_path)
            result["ok"] = True
        except (_files.FilesError, OSError) as e:
            result["ok"] = False
            result["reason"] = str(e)
        result["seconds"] = time.monotonic() - start
        results.append(result)
    return results


# --- on the client --------------------------------------------------------


def _identity(path):
    st = os.stat(path)
    return {"input": os.path.realpath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def _options_digest(words):
    return hashlib.sha256(json.dumps(list(words)).encode()).hexdigest()


def read_manifest(out_dir):
    """The manifest's entries by output name; the latest entry for a name
    counts, and a line cut short by an interruption is passed over."""
    entries = {}
    try:
        with open(os.path.join(out_dir, MANIFEST), encoding="utf-8") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                    entries[entry["output"]] = entry
                except (ValueError, KeyError, TypeError):
                    continue
    except FileNotFoundError:
        pass
    return entries


def _complete(entry, identity, options, output_path):
    if entry is None or entry.get("options") != options:
        return False
    if any(entry.get(k) != identity[k] for k in ("input", "size", "mtime_ns")):
        return False
    try:
        return _digest(output_path) == (entry.get("bytes"), entry.get("sha256"))
    except OSError:
        return False


def _groups(jobs):
    """Consecutive small files together, each large file alone."""
    groups, current, current_bytes = [], [], 0
    for input_path, output_path in jobs:
        try:
            size = os.stat(input_path).st_size
        except OSError:
            size = 0  # fails in its task, with the tool's message
        if size >= SMALL_FILE:
            groups.append([(input_path, output_path)])
            continue
        current.append((input_path, output_path))
        current_bytes += size
        if current_bytes >= GROUP_BYTES or len(current) >= GROUP_FILES:
            groups.append(current)
            current, current_bytes = [], 0
    if current:
        groups.append(current)
    return groups


class _Progress:
    def __init__(self, total, stream, show):
        self.total, self.stream, self.show = total, stream, show
        self.done = self.failed = 0
        self.start = time.monotonic()
        self._draw()

    def say(self, line):
        if self.show:
            self.stream.write("\r\x1b[K")
        self.stream.write(line + "\n")
        self._draw()

    def step(self, ok):
        self.done += 1
        self.failed += 0 if ok else 1
        self._draw()

    def finish(self):
        if self.show:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def _draw(self):
        if not self.show:
            return
        width = 30
        filled = width if self.total == 0 else self.done * width // self.total
        line = f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} files"
        seconds = time.monotonic() - self.start
        if self.done and seconds > 0:
            rate = self.done / seconds
            line += f", {rate:.1f} files/s, {int((self.total - self.done) / rate + 0.999)} s left"
        if self.failed:
            line += f", {self.failed} failed"
        self.stream.write(line + "\x1b[K")
        self.stream.flush()


class ClusterError(Exception):
    """The cluster cannot be used (its scheduler is unreachable, say)."""


def _local_client(workers):
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=workers or os.cpu_count() or 1,
        threads_per_worker=1,
        processes=True,
        # Its HTTP pages on a free port of the loopback only: unset, they
        # listen on every interface, at a fixed port that another cluster
        # here may hold already.
        dashboard_address="127.0.0.1:0",
    )
    return Client(cluster), cluster


def run_words(words, client=None, scheduler=None, resume=False, workers=None, stream=None,
              verbose=False, security=None):
    """A batch from the tool's words (options, inputs and --out-dir DIR).
    Returns a Report. Raises _files.FilesError for a command line or folder
    the tool refuses."""
    stream = stream if stream is not None else sys.stderr
    words = [os.fspath(w) for w in words]
    if not any(w == "--threads" or w.startswith("--threads=") for w in words):
        # One file at a time on each worker process, one per core: the
        # kernel is a small part of a file's time.
        words = ["--threads", "1"] + words
    # The words are checked as a whole before the folder is made.
    plan = _files.plan(words)
    out_dir = os.path.dirname(plan[0][1]) or "."
    os.makedirs(out_dir, exist_ok=True)
    named = {index for _, _, index in plan}
    # The session's words: the options alone ("--" only ends the options).
    session_words = tuple(w for i, w in enumerate(words) if i not in named and w != "--")
    options = _options_digest(session_words)

    report = Report()
    start = time.monotonic()
    entries = read_manifest(out_dir) if resume else {}
    jobs, identities = [], {}
    for input_path, output_path, _ in plan:
        name = os.path.basename(output_path)
        try:
            identities[name] = _identity(input_path)
        except OSError:
            identities[name] = None
        if resume and identities[name] and _complete(
            entries.get(name), identities[name], options, output_path
        ):
            report.skipped.append(input_path)
        else:
            jobs.append((input_path, output_path))

    own = None
    if client is None:
        if scheduler:
            from distributed import Client

            try:
                client = Client(scheduler, security=security)
            except OSError as e:  # refused, timed out, a bad address or certificate
                raise ClusterError(
                    f"cannot reach the Dask scheduler at {scheduler} ({e}); check that it "
                    "runs there and that this machine can reach it, or leave out --scheduler "
                    "to run on this machine"
                ) from None
            own = (client, None)
        else:
            client, cluster = _local_client(workers)
            own = (client, cluster)
    progress = _Progress(len(jobs), stream, stream.isatty())
    try:
        from distributed import as_completed

        futures = {}
        for group in _groups(jobs):
            key = "kelto-" + hashlib.sha256(json.dumps(group).encode()).hexdigest()[:16]
            futures[client.submit(run_group, group, session_words, key=key, pure=False)] = group
        with open(os.path.join(out_dir, MANIFEST), "a", encoding="utf-8") as manifest:
            for future in as_completed(futures):
                try:
                    results = future.result()
                except Exception as e:  # the task itself was lost (KilledWorker, ...)
                    results = [
                        {"input": i, "output": o, "ok": False,
                         "reason": f"its task failed on the cluster: {e}"}
                        for i, o in futures[future]
                    ]
                for r in results:
                    r["task"] = future.key
                    report.results.append(r)
                    name = os.path.basename(r["output"])
                    if r["ok"]:
                        report.done.append(r["input"])
                        entry = dict(identities.get(name) or {})
                        entry.update(output=name, options=options, bytes=r["bytes"],
                                     sha256=r["sha256"])
                        manifest.write(json.dumps(entry, sort_keys=True) + "\n")
                        manifest.flush()
                        if verbose:
                            progress.say(f"kelto: wrote {r['output']!r} from {r['input']!r} "
                                         f"in {r['seconds']:.3f} s.")
                    else:
                        report.failed.append((r["input"], r["reason"]))
                        if progress.show or verbose:
                            progress.say(f"kelto: {r['reason']}")
                    progress.step(r["ok"])
            os.fsync(manifest.fileno())
    finally:
        progress.finish()
        if own is not None:
            own[0].close()
            if own[1] is not None:
                own[1].close()
    report.seconds = time.monotonic() - start
    return report


def _out_dir_of(words):
    for i, w in enumerate(words):
        if w == "--":
            break
        if w == "--out-dir" and i + 1 < len(words):
            return words[i + 1]
        if w.startswith("--out-dir="):
            return w[len("--out-dir="):]
    return None


def apply_files(inputs, out_dir, client=None, resume=False, **options):
    """Applies the effect to every input, writing out_dir/<name of input>
    (options as for kelto.apply, plus the tool's: format="png", quality=90,
    upper="u.pfm", ...). Without a client, a local cluster of one worker
    process per core runs the batch. Returns a Report."""
    words = option_words(options) + ["--out-dir", os.fspath(out_dir), "--"]
    words += [os.fspath(i) for i in inputs]
    return run_words(words, client=client, resume=resume, stream=open(os.devnull, "w"))


def summary(report, total):
    line = f"kelto: {len(report.done)} of {total} files done in {report.seconds:.1f} s"
    if report.skipped:
        line += f" ({len(report.skipped)} already complete, skipped)"
    if report.failed:
        line += f"; {len(report.failed)} failed (see above)"
    return line + "."


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m kelto.distributed",
        usage="%(prog)s IN... --out-dir DIR [--scheduler ADDRESS] [--resume] [--workers N] "
        "[kelto apply options]",
        description="Applies kelto to many files on a Dask cluster; every option not "
        "listed here is kelto apply's.",
        allow_abbrev=False,
    )
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--resume", action="store_true",
                        help="skip files the manifest records as complete")
    # A scheduler runs whatever its clients send on every worker: beyond one
    # machine, speak TLS with certificates (tls://ADDRESS) or keep it on a
    # network only the cluster reaches.
    parser.add_argument("--tls-ca-file", metavar="PEM",
                        help="certificate authority for a tls:// scheduler")
    parser.add_argument("--tls-cert", metavar="PEM", help="this client's certificate")
    parser.add_argument("--tls-key", metavar="PEM", help="this client's private key")
    own, words = parser.parse_known_args(argv)
    security = None
    if own.tls_ca_file or own.tls_cert or own.tls_key:
        if not (own.tls_ca_file and own.tls_cert and own.tls_key and own.scheduler):
            print("kelto: TLS needs --scheduler tls://ADDRESS with all of --tls-ca-file, "
                  "--tls-cert and --tls-key.", file=sys.stderr)
            return 2
        from distributed.security import Security

        security = Security(tls_ca_file=own.tls_ca_file, tls_client_cert=own.tls_cert,
                            tls_client_key=own.tls_key, require_encryption=True)
    if own.workers is not None and own.workers < 1:
        print("kelto: --workers must be 1 or more.", file=sys.stderr)
        return 2
    if _out_dir_of(words) is None:
        print("kelto: python3 -m kelto.distributed writes every file into a folder, so it needs "
              "--out-dir DIR; for one file, run kelto apply IN OUT.", file=sys.stderr)
        return 2
    verbose = "--verbose" in words
    try:
        report = run_words(words, scheduler=own.scheduler, resume=own.resume,
                           workers=own.workers, verbose=verbose, security=security)
    except _files.FilesError as e:
        print(f"kelto: {e}", file=sys.stderr)
        return 2
    except ClusterError as e:
        print(f"kelto: {e}.", file=sys.stderr)
        return 1
    except OSError as e:
        where = "" if e.filename is None else f" {e.filename!r}"
        print(f"kelto: cannot use{where}: {e.strerror or e}.", file=sys.stderr)
        return 1
    total = len(report.done) + len(report.failed) + len(report.skipped)
    # The failed files first: the summary ends the run and points above.
    for input_path, reason in report.failed:
        print(f"  {input_path}: {reason}", file=sys.stderr)
    print(summary(report, total), file=sys.stderr)
    return report.status


if __name__ == "__main__":
    # Run as the package's module, not as __main__, so that the tasks name
    # their functions (kelto.distributed.run_group) instead of carrying them.
    from kelto import distributed as _module

    sys.exit(_module.main())
