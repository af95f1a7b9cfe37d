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


def package_env(**more):
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kd.__file__)), **more)


def command(*words):
    return [sys.executable, "-m", "kelto.distributed", *map(str, words)]


def wait_for_entries(manifest, count, process, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        if manifest.exists() and manifest.read_bytes().count(b"\n") >= count:
            return True
        time.sleep(0.01)
    return False


def listening_sockets(pids):
    """The TCP sockets the processes listen on, from /proc/net: (address,
    port, pid), the address as text."""
    inodes = {}
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes[target[len("socket:["):-1]] = pid
        except OSError:
            continue
    found = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state != "0A" or inode not in inodes:  # 0A: LISTEN
                    continue
                host, port = local.split(":")
                raw = bytes.fromhex(host)
                # Each 32-bit word is in the machine's (little-endian) order.
                words = [raw[i:i + 4][::-1] for i in range(0, len(raw), 4)]
                address = b"".join(words)
                text = (".".join(str(b) for b in address) if table == "tcp"
                        else ":".join(address[i:i + 2].hex() for i in range(0, 16, 2)))
                found.append((text, int(port, 16), inodes[inode]))
    return found


def group_pids(pgid):
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.getpgid(int(name)) == pgid:
                    pids.append(int(name))
            except OSError:
                continue
    return pids


def test_a_local_run_listens_on_the_loopback_only(photos, tmp_path):
    # Every socket the run listens on, in the client, the scheduler, the
    # workers and their HTTP pages, while it works (held by a pipe input).
    held = tmp_path / "held.pam"
    os.mkfifo(held)
    out = tmp_path / "out"
    run = subprocess.Popen(command("--workers", "2", "--out-dir", out, *photos[:3], held),
                           env=package_env(), start_new_session=True,
                           stderr=subprocess.DEVNULL)
    try:
        assert wait_for_entries(out / kd.MANIFEST, 3, run), "the run wrote nothing"
        sockets = listening_sockets(group_pids(run.pid))
    finally:
        os.killpg(run.pid, signal.SIGKILL)
        run.wait()
    print("\n" + "\n".join(f"  pid {pid} listens on {a} port {p}" for a, p, pid in sockets))
    # The scheduler and each worker (comms and pages) listen somewhere.
    assert len({pid for _, _, pid in sockets}) >= 3, sockets
    assert {a for a, _, _ in sockets} == {"127.0.0.1"}, sockets


def small_photos(folder, count):
    """Photographs of a few kilobytes, many to a task."""
    folder.mkdir()
    base = read_pam(PHOTO)
    paths = []
    for i in range(count):
        path = folder / f"d{i:03d}.pam"
        write_pam(path, np.roll(base, 11 * i, axis=1)[:40 + i, :64])
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("keep", [["--no-clobber"], []], ids=["no-clobber", "replacing"])
def test_a_task_rerun_after_its_worker_died_records_what_it_wrote(client, tmp_path, keep):
    # The worker that runs the first group of small files dies once it has
    # written two of them; the group runs again on another worker, meeting
    # those two outputs, which are its own.
    inputs = small_photos(tmp_path / "in", 20)
    refs = {}
    for path in inputs:
        ref = tmp_path / "ref" / os.path.basename(path)
        ref.parent.mkdir(exist_ok=True)
        subprocess.run([TOOL, "apply", path, str(ref)], check=True)
        refs[ref.name] = ref.read_bytes()
    out = tmp_path / "out"
    # And an output of the user's, there before the batch: under
    # --no-clobber it is kept and its input fails, as the tool does.
    out.mkdir()
    (out / "d019.pam").write_bytes(b"the user's own")
    marker = str(tmp_path / "died")

    def die_after_two_files(marker):
        from kelto import _files

        apply = _files.Session.apply
        written = []

        def dying(self, input_path, output_path):
            apply(self, input_path, output_path)
            written.append(output_path)
            if len(written) == 2:
                try:
                    os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                except FileExistsError:
                    return
                os.kill(os.getpid(), signal.SIGKILL)

        _files.Session.apply = dying

    pids = set(client.run(os.getpid).values())
    client.run(die_after_two_files, marker)
    try:
        report = kd.run_words(keep + ["--out-dir", str(out), "--"] + inputs, client=client)
    finally:
        client.wait_for_workers(3, timeout=60)
    assert os.path.exists(marker), "no worker died"
    line = kd.summary(report)
    print("\n" + line)
    mine = [p for p in inputs if not p.endswith("d019.pam")]
    if keep:
        assert [i for i, _ in report.failed] == [inputs[-1]], report.failed
        assert "--no-clobber keeps it" in report.failed[0][1]
        assert (out / "d019.pam").read_bytes() == b"the user's own"
        assert sorted(report.done) == sorted(mine)
    else:
        assert not report.failed and sorted(report.done) == sorted(inputs)
    # Every finished file is in the manifest, with its bytes.
    entries = kd.read_manifest(out)
    for path in report.done:
        name = os.path.basename(path)
        assert (out / name).read_bytes() == refs[name], name
        assert entries[name]["sha256"] == kd._digest(out / name)[1], name
    assert report.lost_workers and report.rerun, line
    assert f"lost a worker ({report.lost_workers[0]})" in line
    # Under --no-clobber the two outputs of the dead worker's attempt were
    # recognised by their bytes; replacing, they were simply written again.
    recognised = [r for r in report.results if r.get("recognised")]
    assert len(recognised) == (2 if keep else 0), recognised
    assert all(r["task"] in report.rerun and r["pid"] in pids for r in recognised)

    if keep:
        # Resumed without its manifest (a client killed before it wrote
        # anything): the outputs there are recognised by their bytes.
        os.unlink(out / kd.MANIFEST)
        again = kd.run_words(keep + ["--out-dir", str(out), "--"] + inputs, client=client,
                             resume=True)
        assert sorted(again.done) == sorted(mine) and len(again.failed) == 1, again.failed
        assert all(r.get("recognised") for r in again.results if r["ok"])
        assert sorted(kd.read_manifest(out)) == sorted(os.path.basename(p) for p in mine)


def test_a_disk_that_fills_keeps_the_record_and_the_summary(photos, tmp_path):
    # The outputs go to a small file system of their own (a tmpfs in a
    # mount namespace), which fills a third of the way through the batch.
    out, kept = tmp_path / "small", tmp_path / "kept"
    out.mkdir()
    script = ('mount -t tmpfs -o size=12m kelto-full "$1" || exit 99; out=$1; kept=$2; '
              'shift 2; "$@"; status=$?; cp -a "$out/." "$kept/"; exit $status')
    for unshare in (["unshare", "-m"], ["unshare", "-rm"]):
        kept.mkdir(exist_ok=True)
        done = subprocess.run(unshare + ["sh", "-c", script, "sh", str(out), str(kept)]
                              + command("--workers", "2", "--out-dir", out, *photos),
                              env=package_env(), capture_output=True, text=True)
        if done.returncode != 99 and "unshare:" not in done.stderr:
            break
    else:
        pytest.skip("no mount namespace for a small file system here (needs unshare and "
                    "CAP_SYS_ADMIN, or user namespaces)")
    lines = done.stderr.splitlines()
    assert done.returncode == 1, done.stderr
    # Ends with its summary, after the list of the files that failed.
    assert lines[-1].startswith("kelto: ") and "failed (see above)" in lines[-1], lines[-3:]
    failed = [line for line in lines if line.startswith("  ")]
    assert failed and all("No space left on device" in line for line in failed), failed[:3]
    entries = kd.read_manifest(kept)
    written = visible_files(kept)
    print(f"\n{len(written)} outputs written, {len(entries)} recorded, {len(failed)} failed")
    assert written and sorted(entries) == written
    for name in written:
        assert kd._digest(kept / name) == (entries[name]["bytes"], entries[name]["sha256"])
    assert len(written) + len(failed) == len(photos)


def test_ctrl_c_ends_with_one_line(photos, tmp_path):
    held = tmp_path / "held.pam"
    os.mkfifo(held)
    out = tmp_path / "out"
    run = subprocess.Popen(command("--workers", "2", "--out-dir", out, *photos[:4], held),
                           env=package_env(), start_new_session=True, stderr=subprocess.PIPE,
                           text=True)
    try:
        assert wait_for_entries(out / kd.MANIFEST, 4, run), "the run wrote nothing"
        os.killpg(run.pid, signal.SIGINT)  # as the terminal sends it, to every process
        _, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    print("\n" + err)
    assert run.returncode == 130
    assert err.splitlines() == [
        "kelto: stopped by Ctrl-C after 4 of 5 files were written and recorded, the other 1 "
        "not (a file being written was left whole or absent); to finish, run the same "
        "command again with --resume."]


@pytest.mark.parametrize("guarded", [False, True], ids=["unguarded", "guarded"])
@pytest.mark.parametrize("through", ["direct", "function"])
def test_a_script_without_the_main_guard_is_told(photos, tmp_path, guarded, through):
    out = tmp_path / "out"
    call = f"kelto.distributed.apply_files({photos[:2]!r}, {str(out)!r})"
    body = {"direct": call, "function": f"def run():\n    return {call}\n"}[through]
    start = "run()" if through == "function" else ""
    if guarded:
        text = (body if through == "function" else "") + (
            f'\nif __name__ == "__main__":\n    report = {call if not start else start}\n'
            "    print(len(report.done))\n")
    else:
        text = (body + "\n" + start + "\n") if through == "function" else f"report = {call}\n"
    script = tmp_path / "batch.py"
    script.write_text("import kelto.distributed\n" + text)
    done = subprocess.run([sys.executable, str(script)], env=package_env(), capture_output=True,
                          text=True, timeout=120)
    if guarded:
        assert done.returncode == 0 and done.stdout == "2\n", done.stderr
        return
    assert done.returncode == 1
    assert "bootstrapping" not in done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert 'put the code that runs the batch under `if __name__ == "__main__":`' in last, last
    # The line at the script's top level that led to the call.
    assert f"line {5 if through == 'function' else 2} of {script}" in last, last
    assert not out.exists() or visible_files(out) == []


# The same batch spelt otherwise: the outputs' folder as ./out, out/ or
# through a link, options moved past the inputs or written with '=', a
# number in another form, a preset's own values, options that change no
# byte. Each resolves to the text of the first.
SAME = [
    ["--out-dir", "./out", "--strength", "0.5", "--format", "pam", "IN"],
    ["--out-dir", "out/", "IN", "--format=pam", "--strength=0x1p-1"],
    ["--out-dir", "link/out", "--strength", "5e-1", "--format", "pam", "IN", "--threads", "3"],
    ["--out-dir", "ABS", "--preset", "natural", "--strength", "0.50", "--format", "pam",
     "--no-clobber", "--jobs", "2", "--verbose", "IN"],
]
OTHER = [
    ["--out-dir", "out", "--strength", "0.6", "--format", "pam", "IN"],
    ["--out-dir", "out", "--strength", "0.5", "--format", "png", "IN"],
    ["--out-dir", "other", "--strength", "0.5", "--format", "pam", "IN"],
    ["--out-dir", "out", "--strength", "0.5", "--format", "pam", "--map-blocks", "6", "IN"],
    ["--out-dir", "out", "--strength", "0.5", "--format", "pam", "--quality", "80", "IN"],
    ["--out-dir", "out", "--strength", "0.5", "--format", "pam", "--strip", "IN"],
]


def test_the_options_resolve_to_their_meaning(photos, tmp_path, monkeypatch):
    from kelto import _files, _native

    monkeypatch.chdir(tmp_path)
    os.symlink(tmp_path, tmp_path / "link")

    def resolved(words):
        words = [photos[0] if w == "IN" else str(tmp_path / "out") if w == "ABS" else w
                 for w in words]
        return _files.plan(words, with_options=True)[1]

    first = resolved(SAME[0])
    version = _native.text(_native.lib.kxVersion())
    method = _native.lib.kxMapMethodVersion()
    assert f"kelto {version}\n" in first and f"map-method {method}\n" in first, first
    assert f"out-dir {tmp_path / 'out'}\n" in first, first
    for words in SAME[1:]:
        assert resolved(words) == first, words
    for words in OTHER:
        assert resolved(words) != first, words


def test_resume_by_meaning(photos, tmp_path):
    def run(*words):
        done = subprocess.run(command("--workers", "1", *words), env=package_env(),
                              cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stderr.splitlines()[-1]

    run("--out-dir", "./out", "--format", "pam", *photos[:3])
    line = run(*photos[:3], "--format=pam", "--out-dir", f"{tmp_path}/out/", "--resume")
    assert line.startswith("kelto: 0 of 3 files done") and "(3 already complete" in line, line
    line = run("--out-dir", "out", "--format", "pam", "--strength", "0.3", *photos[:3],
               "--resume")
    assert line.startswith("kelto: 3 of 3 files done") and "already complete" not in line, line
