"""Long and parallel work: a step run quietly with its progress, the
machine's budget of test processes, a tree's lock, and work side by side.

Every child started here runs in a process group of its own, registered
while it runs: an interrupt or a termination of the program stops each such
group with all it started, and the program ends with 130."""

import fcntl
import os
import signal
import subprocess
import sys
import threading
import time

from host import common
from host.common import Interrupted

# The process groups of the children running now: each group's first
# process (a Popen) by its pid, the group's number.
_groups = {}
_groups_lock = threading.Lock()
# Set once the program is being stopped: no new child starts.
_stopping = threading.Event()


def stop_all():
    """Stops every registered group (SIGTERM, then SIGKILL for what is left
    after a few seconds)."""
    _stopping.set()
    with _groups_lock:
        groups = list(_groups)
    for group in groups:
        try:
            os.killpg(group, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with _groups_lock:
            for group, child in list(_groups.items()):
                if _ended(group, child):
                    del _groups[group]
            if not _groups:
                return
        time.sleep(0.05)
    with _groups_lock:
        for group in list(_groups):
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass


def running():
    """Whether a child started here still runs (is not waited for yet)."""
    with _groups_lock:
        return bool(_groups)


def _ended(group, child):
    """Whether the group of CHILD is gone: CHILD reaped (here, or by the
    thread that waits for it) and nothing left running in it (what its
    processes leave as zombies waits for whoever reaps orphans)."""
    if child.poll() is None:
        return False
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[2] == str(group) and fields[0] != "Z":
            return False
    return True


def start(command, log=None, **options):
    """COMMAND in a process group of its own, its output into the file LOG
    (appended) where given: a Popen, registered until it is waited for with
    finish()."""
    if _stopping.is_set():
        raise Interrupted()
    out = open(log, "ab") if log else None  # pylint: disable=consider-using-with
    if out:
        options.setdefault("stdout", out)
        options.setdefault("stderr", subprocess.STDOUT)
    options.setdefault("stdin", subprocess.DEVNULL)
    try:
        child = subprocess.Popen(command, start_new_session=True, **options)  # pylint: disable=consider-using-with
    except OSError as e:
        if out:
            out.write(("%s: %s\n" % (command[0], e.strerror)).encode())
            out.close()
        raise common.Failure("could not start %s: %s" % (command[0], e.strerror))
    finally:
        if out:
            out.close()
    with _groups_lock:
        _groups[child.pid] = child
    return child


def finish(child, timeout=None):
    """CHILD's exit status once it has ended (None where TIMEOUT ran out
    first); its group is no longer this program's to stop."""
    try:
        status = child.wait(timeout)
    except subprocess.TimeoutExpired:
        return None
    with _groups_lock:
        _groups.pop(child.pid, None)
    return status


def logged(command, log, **options):
    """COMMAND's exit status, its output appended to LOG, in a group of its own."""
    return finish(start(command, log, **options))


def quietly(log, what, command, **options):
    """COMMAND with its output in LOG (made afresh), saying every 15 seconds
    that WHAT goes on, with LOG's last line, so that no step is silent for
    long. Returns COMMAND's status; an interrupt stops it with all it
    started, and ends the program (130)."""
    open(log, "wb").close()
    child = start(command, log, **options)
    begin = time.monotonic()
    try:
        while True:
            status = finish(child, 15)
            if status is not None:
                return status
            common.say("%s: %s, %d s so far: %s" % (common.me, what, time.monotonic() - begin,
                                                    _last_line(log)[:100]))
    except (KeyboardInterrupt, Interrupted):
        stop_all()
        raise Interrupted()


def _last_line(path):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            lines = f.read().decode("utf-8", "replace").rstrip("\n").split("\n")
        return lines[-1] if lines else ""
    except OSError:
        return ""


def test_budget():
    """The test processes the machine runs at once without starving them.
    The cases mostly sleep in their two-second wait, so a few a core; this is
    the budget of one ./bootstrap run, shared among its lanes."""
    return len(os.sched_getaffinity(0)) * 4


def lane_jobs(lanes):
    """Each of LANES' share of the budget, at least one."""
    return max(1, test_budget() // max(1, lanes))


def cores():
    return len(os.sched_getaffinity(0))


# The locks of the trees this program holds, kept open until it ends.
_held = {}


def hold_tree(*dirs):
    """Takes each DIR's lock for as long as this program runs, so that two
    runs never build or test in one tree at once; waits, saying for whom,
    while another run holds one."""
    for directory in dirs:
        directory = os.path.abspath(directory)
        if directory in _held:
            continue
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, ".lock")
        f = open(path, "a+", encoding="utf-8")  # pylint: disable=consider-using-with
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            f.seek(0)
            holder = f.read().strip()
            print("waiting for another run that uses %s%s" % (directory, " (pid %s)" % holder if holder else ""),
                  file=sys.stderr, flush=True)
            fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        f.truncate()
        f.write("%d\n" % os.getpid())
        f.flush()
        _held[directory] = f


def release_tree(*dirs):
    """Lets go of each DIR's lock that hold_tree took, before the program
    ends: another run may build or test in it from now on."""
    for directory in dirs:
        f = _held.pop(os.path.abspath(directory), None)
        if f:
            fcntl.flock(f, fcntl.LOCK_UN)
            f.close()


def side_by_side(limit, items, work, done):
    """work(ITEM) for each ITEM, at most LIMIT at once, each in a thread of
    its own (the commands it starts, through start() or logged(), in groups
    of their own), and done(ITEM, STATUS) in this thread as each ends, in the
    order they end. work returns the item's status; a Stop it raises is its
    status, its words said by done's caller in the item's log where work
    keeps one. Every half minute it says what still runs. An interrupt or a
    termination stops them all, with all they started, and ends the program
    (130)."""
    finished = []
    ended = threading.Condition()
    running = {}
    began = time.monotonic()

    def one(item):
        try:
            status = work(item)
        except common.Stop as e:
            status = e.status
        except Exception as e:  # pylint: disable=broad-except
            print("%s: %s: %s" % (common.me, item, e), file=sys.stderr, flush=True)
            status = common.FAILED
        with ended:
            finished.append((item, status))
            ended.notify()

    pending = list(items)
    last_said = time.monotonic()
    try:
        while pending or running:
            while pending and len(running) < limit:
                item = pending.pop(0)
                thread = threading.Thread(target=one, args=(item,), daemon=True)
                running[item] = thread
                thread.start()
            with ended:
                if not finished:
                    ended.wait(1)
                ready, finished[:] = list(finished), []
            for item, status in ready:
                running.pop(item).join()
                done(item, status)
            if running and time.monotonic() - last_said >= 30:
                last_said = time.monotonic()
                common.say("%s: still running after %d s: %s" % (common.me, last_said - began, " ".join(running)))
    except (KeyboardInterrupt, Interrupted):
        print("%s: stopping what runs side by side" % common.me, file=sys.stderr, flush=True)
        stop_all()
        raise Interrupted()
