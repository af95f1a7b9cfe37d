"""kelto on a Dask cluster: `kelto apply` over many files, one task per file
(small files a few to a task), each written exactly once.

    kelto.distributed.apply_files(inputs, out_dir, client=None, **options)
    python3 -m kelto.distributed IN... --out-dir DIR [--scheduler ADDRESS]
                                 [--resume] [--workers N] [kelto apply options]

Each worker process opens one session (the module loaded once, kept for
every task it runs, shared by its threads) and writes each output as the
tool does: whole, under its final name, or not at all. A task whose worker
dies is run again elsewhere by the scheduler; it writes the same bytes, and
an output its first attempt wrote already is recognised by those bytes. The
client records every finished file in a manifest beside the outputs
(.kelto-manifest.jsonl), in room reserved before any output is written, and
--resume skips a file only when the manifest says it was finished from the
same input with the same resolved options (and the same tool and map
method) and the output still has the recorded size and digest.

A script that calls apply_files without a client of its own starts worker
processes, which import the script again: the call must stand under
`if __name__ == "__main__":`.
"""

import argparse
import ast
import hashlib
import json
import logging
import os
import signal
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

# A local cluster has a worker process for this many cores and a thread a
# core: each process costs its start (an interpreter and Dask) and its
# session, and its threads share them.
CORES_PER_PROCESS = 4

# How long a local cluster may take to start its first worker.
START_SECONDS = 120

# The most bytes a manifest entry takes beyond its names: the input's path
# and the output's name are counted on their own.
_ENTRY_BYTES = 320


class Report:
    """What a batch did: `done` and `skipped` hold inputs, `failed` holds
    (input, reason) pairs; `status` is the tool's exit status.
    `lost_workers` names the workers lost while they held tasks of the
    batch, `rerun` the keys of those tasks, run again on other workers;
    `stopped` is true when Ctrl-C ended the run, `manifest_error` says why
    the manifest could not be written (or is None)."""

    def __init__(self):
        self.done = []
        self.skipped = []
        self.failed = []
        self.results = []  # per file: input, output, task key, worker pid, ...
        self.lost_workers = []
        self.rerun = []
        self.stopped = False
        self.manifest_error = None
        self.total = 0
        self.out_dir = None
        self.seconds = 0.0

    @property
    def status(self):
        if self.stopped:
            return 130
        return 1 if self.failed or self.manifest_error else 0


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


def _written_alike(session, input_path, output_path):
    """Whether `output_path` holds the bytes this session writes for
    `input_path`: a fresh result, written under a hidden name beside it,
    compared with it and removed."""
    folder, name = os.path.split(output_path)
    check = os.path.join(folder, f".kelto-check-{os.getpid()}-{threading.get_ident()}-{name}")
    try:
        session.apply(input_path, check)
        return _digest(check) == _digest(output_path)
    except (_files.FilesError, OSError):
        return False
    finally:
        try:
            os.unlink(check)
        except OSError:
            pass


def run_group(group, words, keeps=False):
    """A task: each (input, output, recognisable) of the group through this
    worker's session. A file that fails is reported in the result; the
    others go on.

    keeps: the words keep an existing output (--no-clobber). A recognisable
    output (one that was not there when the batch was planned, so that an
    earlier attempt of this task wrote it before its worker was lost, or any
    of a resumed batch) that is there is done when it holds the bytes this
    task writes."""
    results = []
    for input_path, output_path, recognisable in group:
        start = time.monotonic()
        result = {"input": input_path, "output": output_path, "pid": os.getpid()}
        try:
            session = _session(words)
            try:
                session.apply(input_path, output_path)
            except _files.FilesError:
                if not (keeps and recognisable and os.path.lexists(output_path)
                        and _written_alike(session, input_path, output_path)):
                    raise
                result["recognised"] = True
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


def _options_digest(resolved):
    return hashlib.sha256(resolved.encode("utf-8", "surrogateescape")).hexdigest()


def read_manifest(out_dir):
    """The manifest's entries by output name; the latest entry for a name
    counts, and a line cut short by an interruption (or the unused end of
    its reserved room) is passed over."""
    entries = {}
    try:
        with open(os.path.join(out_dir, MANIFEST), encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                    entries[entry["output"]] = entry
                except (ValueError, KeyError, TypeError):
                    continue
    except FileNotFoundError:
        pass
    return entries


class _Manifest:
    """The manifest, appended to in room reserved before the batch writes
    anything, so that a disk that fills during the batch costs it no entry;
    the unused end of the room is given back when it closes. A write that
    fails still ends the run with its summary (Report.manifest_error)."""

    def __init__(self, path, reserve):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            # Entries begin after the last whole line: a run that was killed
            # left its reserved room (zeros) or a line cut short after it.
            self.at = self._end_of_entries()
            os.ftruncate(self.fd, self.at)
            if reserve > 0:
                os.posix_fallocate(self.fd, self.at, reserve)
        except OSError:
            os.close(self.fd)
            raise

    def _end_of_entries(self):
        end = os.fstat(self.fd).st_size
        while end > 0:
            start = max(0, end - (1 << 16))
            chunk = os.pread(self.fd, end - start, start)
            newline = chunk.rfind(b"\n")
            if newline >= 0:
                return start + newline + 1
            end = start
        return 0

    def add(self, entry):
        data = (json.dumps(entry, sort_keys=True) + "\n").encode()
        while data:
            done = os.pwrite(self.fd, data, self.at)
            self.at += done
            data = data[done:]

    def close(self):
        try:
            os.ftruncate(self.fd, self.at)
            os.fsync(self.fd)
        finally:
            os.close(self.fd)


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
    for job in jobs:
        try:
            size = os.stat(job[0]).st_size
        except OSError:
            size = 0  # fails in its task, with the tool's message
        if size >= SMALL_FILE:
            groups.append([job])
            continue
        current.append(job)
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


def _is_main_test(test):
    """Whether an if statement's test is `__name__ == "__main__"`."""
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1
            and isinstance(test.ops[0], ast.Eq)):
        return False
    sides = [test.left, test.comparators[0]]
    names = [s for s in sides if isinstance(s, ast.Name) and s.id == "__name__"]
    texts = [s for s in sides if isinstance(s, ast.Constant) and s.value == "__main__"]
    return len(names) == 1 and len(texts) == 1


def _unguarded_call():
    """Where the main script calls into a local cluster from its top level
    outside `if __name__ == "__main__":`, as (path, line); None when it
    does not (or there is no script: an interactive session, python3 -c)."""
    import multiprocessing

    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if multiprocessing.parent_process() is not None and getattr(
            multiprocessing.current_process(), "_inheriting", False):
        # A worker process importing the script: the parent's check was
        # passed over (its source could not be read), and this is the call.
        return (path or "the main script", 0)
    if not path:
        return None
    frame = sys._getframe(1)
    while frame is not None and not (frame.f_code.co_name == "<module>"
                                     and frame.f_globals is vars(main)):
        frame = frame.f_back
    if frame is None:
        return None
    line = frame.f_lineno
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, ValueError):
        return None
    for node in tree.body:
        if node.lineno <= line <= (node.end_lineno or node.lineno):
            if isinstance(node, ast.If) and _is_main_test(node.test) and any(
                    s.lineno <= line <= (s.end_lineno or s.lineno) for s in node.body):
                return None
            return (path, line)
    return None


def _refuse_unguarded_main():
    found = _unguarded_call()
    if found is not None:
        path, line = found
        where = f"line {line} of {path}" if line else path
        raise ClusterError(
            f"kelto.distributed starts worker processes, and each imports {path} again, "
            f"so the call at {where} would run in every one of them and start workers without "
            'end; put the code that runs the batch under `if __name__ == "__main__":` (as the '
            "README shows), or pass a client of your own")


def _start_fork_server():
    """Starts the server process the local workers are forked from (with
    Dask imported once, for all of them), ignoring SIGINT, so that they
    ignore it too: Ctrl-C on a terminal reaches every process of the run,
    and the client alone answers it, stopping the workers itself."""
    import multiprocessing
    import multiprocessing.forkserver

    # Dask and the package, imported once in the server, so that a worker
    # forked from it starts at once. (Not this module: a worker of
    # `python3 -m kelto.distributed` runs it afresh as its main module.)
    multiprocessing.get_context("forkserver").set_forkserver_preload(["distributed", "kelto"])
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        multiprocessing.forkserver.ensure_running()
    finally:
        signal.signal(signal.SIGINT, previous)


def _local_shape(workers, cores):
    """Worker processes and threads each of a local cluster."""
    processes = workers or max(1, -(-cores // CORES_PER_PROCESS))
    return processes, max(1, -(-cores // processes))


class _LocalCluster:
    """A cluster on this machine, every socket of it (the scheduler's, the
    workers' and their HTTP pages) on the loopback alone. Its worker
    processes are forked from a server process that imported Dask once, and
    the batch begins as soon as the first is up."""

    def __init__(self, workers):
        _refuse_unguarded_main()
        import dask
        from distributed import Client, LocalCluster

        self.processes, self.threads = _local_shape(workers, os.cpu_count() or 1)
        self._settings = dask.config.set({"distributed.worker.multiprocessing-method":
                                          "forkserver"})
        self._settings.__enter__()
        self.cluster = self.client = None
        try:
            _start_fork_server()
            self.cluster = LocalCluster(
                n_workers=0, threads_per_worker=self.threads, processes=True,
                host="127.0.0.1",
                # The scheduler's HTTP pages on a free port of the loopback:
                # unset, they listen on every interface, at a fixed port that
                # another cluster here may hold already.
                dashboard_address="127.0.0.1:0",
                # The workers' pages (health, metrics) likewise: left alone
                # they listen on every interface.
                worker_dashboard_address="127.0.0.1:0",
                # The run tells what went wrong in its own words.
                silence_logs=logging.ERROR)
            # The pages without the dashboard's plots.
            self.cluster.new_spec["options"]["dashboard"] = False
            self.cluster.scale(self.processes)
            self.client = Client(self.cluster)
        except BaseException:
            self.close()
            raise

    def wait_for_a_worker(self):
        try:
            self.client.wait_for_workers(1, timeout=START_SECONDS)
        except Exception as e:  # TimeoutError, or a worker that fails to start
            raise ClusterError(
                f"the local cluster started no worker process in {START_SECONDS} s ({e}); "
                "see the messages above") from None

    def close(self):
        try:
            if self.client is not None:
                self.client.close()
            if self.cluster is not None:
                self.cluster.close()
        finally:
            self._settings.__exit__(None, None, None)


class _LostWorkers:
    """The workers the scheduler removes while they run tasks of the batch,
    from its event log."""

    def __init__(self, client, keys):
        self.client, self.keys = client, keys
        self.lost = {}  # address: keys of the batch it held
        try:
            client.subscribe_topic("all", self._event)
            self.subscribed = True
        except Exception:  # a scheduler without the event log
            self.subscribed = False

    def _event(self, event):
        # (time, message), a list once it has crossed the wire
        message = event[1] if isinstance(event, (tuple, list)) and len(event) == 2 else event
        if isinstance(message, dict) and message.get("action") == "remove-worker":
            held = set(message.get("processing-tasks") or ()) & self.keys
            if held:
                self.lost.setdefault(message.get("worker", "?"), set()).update(held)

    def close(self):
        if self.subscribed:
            try:
                self.client.unsubscribe_topic("all")
            except Exception:
                pass


def run_words(words, client=None, scheduler=None, resume=False, workers=None, stream=None,
              verbose=False, security=None):
    """A batch from the tool's words (options, inputs and --out-dir DIR).
    Returns a Report, also when Ctrl-C stops it (report.stopped). Raises
    _files.FilesError for a command line or folder the tool refuses,
    ClusterError for a cluster that cannot be used, and OSError for a
    manifest that cannot be opened (before anything is written)."""
    stream = stream if stream is not None else sys.stderr
    words = [os.fspath(w) for w in words]
    local = client is None and not scheduler
    threads_given = any(w == "--threads" or w.startswith("--threads=") for w in words)
    cluster = _LocalCluster(workers) if local else None
    try:
        if local:
            client = cluster.client
            if not threads_given:
                # A worker process's files take turns on its kernel's pool,
                # a thread each.
                words = ["--threads", str(cluster.threads)] + words
        elif not threads_given:
            # One file at a time on each worker process, one per core: the
            # kernel is a small part of a file's time.
            words = ["--threads", "1"] + words
        return _run(words, client, scheduler, resume, stream, verbose, security, cluster)
    finally:
        if cluster is not None:
            # Bounded, and not cut short by a second Ctrl-C.
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                cluster.close()
            finally:
                signal.signal(signal.SIGINT, previous)


def _run(words, client, scheduler, resume, stream, verbose, security, cluster):
    # The words are checked as a whole before the folder is made.
    plan, resolved = _files.plan(words, with_options=True)
    out_dir = os.path.dirname(plan[0][1]) or "."
    os.makedirs(out_dir, exist_ok=True)
    named = {index for _, _, index in plan}
    # The session's words: the options alone ("--" only ends the options).
    session_words = tuple(w for i, w in enumerate(words) if i not in named and w != "--")
    keeps = "--no-clobber" in session_words
    options = _options_digest(resolved)

    report = Report()
    report.total, report.out_dir = len(plan), out_dir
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
            continue
        # An output there before the batch is the user's, unless the batch
        # resumes a run that may have written it.
        jobs.append((input_path, output_path, resume or not os.path.lexists(output_path)))

    # Room for every entry, taken before any output.
    reserve = sum(_ENTRY_BYTES + 2 * len(json.dumps(i)) + 2 * len(json.dumps(o))
                  for i, o, _ in jobs)
    try:
        manifest = _Manifest(os.path.join(out_dir, MANIFEST), reserve)
    except OSError as e:
        raise ClusterError(
            f"cannot reserve room for the manifest in {out_dir!r} ({e.strerror or e}); free "
            "some space there or choose another folder; no file was written") from None

    if scheduler and client is None:
        from distributed import Client

        try:
            client = Client(scheduler, security=security)
        except OSError as e:  # refused, timed out, a bad address or certificate
            manifest.close()
            raise ClusterError(
                f"cannot reach the Dask scheduler at {scheduler} ({e}); check that it "
                "runs there and that this machine can reach it, or leave out --scheduler "
                "to run on this machine"
            ) from None
        own = client
    else:
        own = None
    progress = _Progress(len(jobs), stream, stream.isatty())
    futures, reported, lost = {}, set(), None
    try:
        from distributed import as_completed

        for group in _groups(jobs):
            key = "kelto-" + hashlib.sha256(
                json.dumps([group, options]).encode()).hexdigest()[:16]
            future = client.submit(run_group, group, session_words, keeps, key=key, pure=False)
            futures[future] = group
        lost = _LostWorkers(client, {f.key for f in futures})
        if cluster is not None:
            cluster.wait_for_a_worker()
        for future in as_completed(futures):
            try:
                results = future.result()
            except Exception as e:  # the task itself was lost (KilledWorker, ...)
                results = [
                    {"input": i, "output": o, "ok": False,
                     "reason": f"its task failed on the cluster: {e}"}
                    for i, o, _ in futures[future]
                ]
            reported.add(future)
            for r in results:
                r["task"] = future.key
                report.results.append(r)
                name = os.path.basename(r["output"])
                if r["ok"]:
                    report.done.append(r["input"])
                    entry = dict(identities.get(name) or {})
                    entry.update(output=name, options=options, bytes=r["bytes"],
                                 sha256=r["sha256"])
                    if report.manifest_error is None:
                        try:
                            manifest.add(entry)
                        except OSError as e:
                            report.manifest_error = e
                    if verbose:
                        progress.say(f"kelto: wrote {r['output']!r} from {r['input']!r} "
                                     f"in {r['seconds']:.3f} s.")
                else:
                    report.failed.append((r["input"], r["reason"]))
                    if progress.show or verbose:
                        progress.say(f"kelto: {r['reason']}")
                progress.step(r["ok"])
    except KeyboardInterrupt:
        report.stopped = True
        # The workers go with the cluster; a file being written is whole or
        # absent.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            client.cancel([f for f in futures if f not in reported])
        except Exception:
            pass
        finally:
            signal.signal(signal.SIGINT, previous)
    except ClusterError:
        manifest.close()
        raise
    except Exception as e:  # the cluster itself failed: every file not told fails
        for future, group in futures.items():
            if future not in reported:
                for i, _, _ in group:
                    report.failed.append((i, f"its task was not run: {e}"))
    finally:
        progress.finish()
        if lost is not None:
            lost.close()
            report.lost_workers = sorted(lost.lost)
            report.rerun = sorted({k for held in lost.lost.values() for k in held})
        if own is not None:
            own.close()
    try:
        manifest.close()
    except OSError as e:
        report.manifest_error = report.manifest_error or e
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
    upper="u.pfm", ...). Without a client, a local cluster of worker
    processes, a thread a core, runs the batch; a script that calls it so
    must do it under `if __name__ == "__main__":`. Returns a Report."""
    words = option_words(options) + ["--out-dir", os.fspath(out_dir), "--"]
    words += [os.fspath(i) for i in inputs]
    return run_words(words, client=client, resume=resume, stream=open(os.devnull, "w"))


def _files_of(count):
    return f"{count} file" if count == 1 else f"{count} files"


def summary(report, total=None):
    """The run's last line."""
    total = report.total if total is None else total
    recorded = len(report.done) + len(report.skipped)
    if report.stopped:
        return (f"kelto: stopped by Ctrl-C after {recorded} of {total} files were written and "
                f"recorded, the other {total - recorded} not (a file being written was left whole "
                "or absent); to finish, run the same command again with --resume.")
    line = f"kelto: {len(report.done)} of {total} files done in {report.seconds:.1f} s"
    if report.skipped:
        line += f" ({len(report.skipped)} already complete, skipped)"
    if report.failed:
        line += f"; {len(report.failed)} failed (see above)"
    if report.lost_workers:
        rerun = set(report.rerun)
        files = sum(1 for r in report.results if r.get("task") in rerun)
        names = ", ".join(report.lost_workers)
        line += (f"; lost {'a worker' if len(report.lost_workers) == 1 else 'workers'} "
                 f"({names}): {len(rerun)} of its tasks ({_files_of(files)}) ran again "
                 "on others")
    if report.manifest_error is not None:
        e = report.manifest_error
        line += (f"; the manifest could not be written ({e.strerror or e}), so --resume "
                 "will make the files after its last entry again")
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
                        help="worker processes of the local cluster (default: one per "
                        f"{CORES_PER_PROCESS} cores), with threads for every core")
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
    if own.scheduler is None:
        # The local workers' server imports Dask while this process does.
        _start_fork_server()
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
    except KeyboardInterrupt:  # before the batch began: nothing was written
        print("kelto: stopped by Ctrl-C before any file was written.", file=sys.stderr)
        return 130
    # The failed files first: the summary ends the run and points above.
    for input_path, reason in report.failed:
        print(f"  {input_path}: {reason}", file=sys.stderr)
    print(summary(report), file=sys.stderr)
    return report.status


if __name__ == "__main__":
    # Run as the package's module, not as __main__, so that the tasks name
    # their functions (kelto.distributed.run_group) instead of carrying them.
    from kelto import distributed as _module

    sys.exit(_module.main())
