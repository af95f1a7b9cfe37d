"""kelto.distributed on a local Dask cluster of three worker processes:
the same bytes as `kelto apply`, a worker killed mid-batch, a corrupt file
among good ones, and --resume after an interrupted run."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import kelto.distributed as kd  # noqa: E402
from conftest import PHOTO, TOOL, read_pam, write_pam  # noqa: E402


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    """Photographs of about 1.5 MB each (one task apiece), all different."""
    folder = tmp_path_factory.mktemp("in")
    base = read_pam(PHOTO)
    tiled = np.concatenate([base, base[:, ::-1]], axis=1)
    paths = []
    for i in range(24):
        shifted = np.roll(tiled, 37 * i, axis=1)
        path = folder / f"photo{i:02d}.pam"
        write_pam(path, shifted[: 400 + 8 * i])
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def references(photos, tmp_path_factory):
    """Each photo through `kelto apply`."""
    folder = tmp_path_factory.mktemp("ref")
    refs = {}
    for path in photos:
        out = folder / os.path.basename(path)
        subprocess.run([TOOL, "apply", path, str(out)], check=True)
        refs[os.path.basename(path)] = out.read_bytes()
    return refs


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address="127.0.0.1:0")
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def visible_files(folder):
    return sorted(n for n in os.listdir(folder) if n != kd.MANIFEST)


def assert_exact(folder, references, names=None):
    names = sorted(references) if names is None else sorted(names)
    assert visible_files(folder) == names  # nothing partial, nothing twice
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            assert f.read() == references[name], name


def test_outputs_equal_the_tool(client, photos, references, tmp_path):
    report = kd.apply_files(photos, tmp_path, client=client)
    assert report.status == 0 and not report.failed
    assert sorted(report.done) == sorted(photos)
    assert_exact(tmp_path, references)


def test_a_killed_worker_changes_nothing(client, photos, references, tmp_path):
    # Every file waits in its task until the kill is done: unheld, the whole
    # batch can be over before the client has read its first result (a
    # loaded machine runs the workers while the client waits for a core), and
    # there would be no busy worker left to kill.
    gate, marks = str(tmp_path / "go"), tmp_path / "marks"
    marks.mkdir()
    out = tmp_path / "out"

    def hold_each_file(gate, marks):
        """In a worker process: each file of a task waits until `gate`
        exists, leaving a mark (pid-name) in `marks` while it waits."""
        from kelto import _files

        apply = _files.Session.__dict__.get("unheld_apply", _files.Session.apply)

        def held(self, input_path, output_path):
            open(os.path.join(marks, f"{os.getpid()}-{os.path.basename(input_path)}"), "w").close()
            deadline = time.monotonic() + 600  # only should the test itself die
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.01)
            return apply(self, input_path, output_path)

        _files.Session.unheld_apply = apply
        _files.Session.apply = held

    def unhold():
        from kelto import _files

        if "unheld_apply" in _files.Session.__dict__:
            _files.Session.apply = _files.Session.unheld_apply
            del _files.Session.unheld_apply

    pids = client.run(os.getpid)
    client.run(hold_each_file, gate, str(marks))
    batch = {}

    def run():
        try:
            batch["report"] = kd.run_words(["--out-dir", str(out), "--"] + photos, client=client)
        except Exception as error:  # reported below
            batch["error"] = error

    runner = threading.Thread(target=run)
    runner.start()
    try:
        # Once every worker holds a file, the one with the most tasks dies.
        deadline = time.monotonic() + 120
        while {int(m.name.split("-")[0]) for m in marks.iterdir()} != set(pids.values()):
            assert time.monotonic() < deadline and runner.is_alive(), "the workers took no files"
            time.sleep(0.01)
        busy = {a: list(t) for a, t in client.processing().items() if t}
        address = max(busy, key=lambda a: len(busy[a]))
        pid, tasks = pids[address], busy[address]
        os.kill(pid, signal.SIGKILL)
    finally:
        open(gate, "w").close()
        runner.join()
        client.run(unhold)
    assert "report" in batch, batch.get("error")
    report = batch["report"]
    rerun = [r for r in report.results if r["task"] in tasks]
    print(f"\nkilled worker {address} (pid {pid}) with {len(tasks)} task(s) on it")
    for r in rerun:
        print(f"  task {r['task']} ({os.path.basename(r['input'])}) ran again in pid {r['pid']}")
    print(f"final count: {len(report.done)} done, {len(report.failed)} failed")
    # Its tasks, a file of which it held when it died, ran again elsewhere.
    assert rerun and all(r["pid"] != pid for r in rerun)
    assert report.status == 0 and sorted(report.done) == sorted(photos), report.failed[:3]
    assert_exact(out, references)
    client.wait_for_workers(3, timeout=60)


def test_a_corrupt_file_fails_alone(client, photos, references, tmp_path):
    corrupt = tmp_path / "in" / "broken.pam"
    corrupt.parent.mkdir()
    corrupt.write_bytes(open(photos[0], "rb").read()[:5000])
    out = tmp_path / "out"
    report = kd.apply_files(photos[:5] + [str(corrupt)], out, client=client)
    assert report.status == 1
    assert [i for i, _ in report.failed] == [str(corrupt)], report.failed[:2]
    assert "broken.pam" in report.failed[0][1]
    assert_exact(out, references, [os.path.basename(p) for p in photos[:5]])


def test_resume_after_an_interrupted_run(photos, references, tmp_path):
    # One input is a pipe that nothing writes to: its file cannot finish, so
    # the run is cut off mid-batch however fast the others go (a run could
    # otherwise finish between two looks at its manifest). Before the
    # second run it becomes a copy of the first photo.
    held = tmp_path / "held.pam"
    os.mkfifo(held)
    inputs = photos + [str(held)]
    expected = dict(references, **{held.name: references[os.path.basename(photos[0])]})
    out = tmp_path / "out"
    command = [sys.executable, "-m", "kelto.distributed", "--workers", "2", "--out-dir",
               str(out)] + inputs
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kd.__file__)))
    first = subprocess.Popen(command, env=env, start_new_session=True,
                             stderr=subprocess.DEVNULL)
    manifest = out / kd.MANIFEST
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and first.poll() is None:
        if manifest.exists() and manifest.read_text().count("\n") >= 4:
            break
        time.sleep(0.01)
    ended = first.poll()
    os.killpg(first.pid, signal.SIGKILL)  # the client and its workers at once
    first.wait()
    recorded = kd.read_manifest(out)
    assert ended is None and 4 <= len(recorded) < len(inputs), (
        f"the run was not cut off mid-batch: {len(recorded)} files recorded, exit status {ended}")
    assert held.name not in recorded
    held.unlink()
    held.write_bytes(open(photos[0], "rb").read())

    # An output present without a manifest entry, and one whose bytes were
    # changed, are not complete: existence alone never decides.
    (out / held.name).write_bytes(expected[held.name])
    changed = sorted(recorded)[0]
    with open(out / changed, "r+b") as f:
        f.seek(100)
        f.write(b"\0")

    second = subprocess.run(command + ["--resume"], env=env, capture_output=True, text=True)
    assert second.returncode == 0, second.stderr
    skipped = len(recorded) - 1
    assert f"({skipped} already complete, skipped)" in second.stderr
    assert_exact(out, expected)


def test_the_command_lists_failures_before_its_summary(photos, tmp_path):
    corrupt = tmp_path / "broken.pam"
    corrupt.write_bytes(b"P7\nWIDTH 4\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kd.__file__)))
    done = subprocess.run([sys.executable, "-m", "kelto.distributed", "--workers", "1",
                           photos[0], str(corrupt), "--out-dir", str(tmp_path / "out")],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert lines[-1] == lines[-1].lstrip() and "1 failed (see above)" in lines[-1], lines
    assert any("broken.pam" in line for line in lines[:-1]), lines


def test_an_unreachable_scheduler_is_told(photos, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kd.__file__)),
               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    done = subprocess.run([sys.executable, "-m", "kelto.distributed", photos[0], "--out-dir",
                           str(tmp_path / "out"), "--scheduler", "tcp://127.0.0.1:1"],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith("kelto: cannot reach the Dask scheduler at "
                                  "tcp://127.0.0.1:1 ("), done.stderr
    assert "or leave out --scheduler" in done.stderr and "None" not in done.stderr


def test_the_local_cluster_listens_on_the_loopback_only():
    client, cluster = kd._local_client(1)
    try:
        # The scheduler's HTTP pages, where a cluster left alone would open
        # them on every interface.
        hosts = {s.getsockname()[0] for s in cluster.scheduler.http_server._sockets.values()}
        assert hosts == {"127.0.0.1"}, hosts
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
    finally:
        client.close()
        cluster.close()


@pytest.mark.parametrize(
    "words, message",
    [
        (["--out-dir", "OUT", "--compare", "c.png"], "--compare writes one picture"),
        (["--out-dir", "OUT", "--strength", "strong"], "--strength"),
        (["--out-dir", "OUT", "--workers", "0"], "--workers must be 1 or more"),
        (["--strength", "0.5"], "needs --out-dir DIR"),
    ],
)
def test_a_bad_command_line_is_refused(photos, tmp_path, words, message):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kd.__file__)))
    words = [str(tmp_path / "out") if w == "OUT" else w for w in words]
    done = subprocess.run([sys.executable, "-m", "kelto.distributed", photos[0]] + words, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "out").exists() or visible_files(tmp_path / "out") == []


def test_one_session_works_on_several_files_at_once(photos, references, tmp_path):
    # A worker process of several threads shares its one session; each file
    # still gets the tool's bytes.
    from kelto import _files

    session = _files.Session(["--threads", "2", "--out-dir", str(tmp_path)])
    failures = []

    def work(paths):
        for path in paths:
            try:
                session.apply(path, str(tmp_path / os.path.basename(path)))
            except _files.FilesError as e:
                failures.append(str(e))

    threads = [threading.Thread(target=work, args=(photos[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    session.close()
    assert not failures, failures[:2]
    assert_exact(tmp_path, references)
