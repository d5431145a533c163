"""PLT_LOCK, a lock of the package's own (it must also hold across forks, see
test_chart_fork.py), answers as threading.RLock does: results, errors, a
Condition built on it, and a signal handler's exception out of a wait; and a
thread parked at exit while it waits for it keeps no hold on it."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vexo_data_api
from vexo_data_api._mychart.base import PLT_LOCK


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - compared with the RLock's
        return type(e), str(e)


@pytest.mark.parametrize("calls", [
    [lambda lk: lk.acquire(False, 1)],
    [lambda lk: lk.acquire(True, -2)],
    [lambda lk: lk.acquire(timeout=1e300)],
    [lambda lk: lk.acquire("yes")],
    [lambda lk: lk.release()],
    [lambda lk: lk.acquire(), lambda lk: lk.acquire(False), lambda lk: lk.release(), lambda lk: lk._is_owned(),
     lambda lk: lk.release(), lambda lk: lk._is_owned(), lambda lk: lk.release()],
], ids=["timeout without blocking", "negative timeout", "huge timeout", "text", "release unheld",
        "re-entered"])
def test_the_lock_answers_as_an_rlock(calls):
    rlock = threading.RLock()
    try:
        assert [outcome(lambda: c(PLT_LOCK)) for c in calls] == [outcome(lambda: c(rlock)) for c in calls]
    finally:
        while PLT_LOCK._is_owned():  # a timeout some lines take is some others' error
            PLT_LOCK.release()


def held_elsewhere(release):
    """A thread that holds PLT_LOCK until `release` is set, started once it holds it."""
    held = threading.Event()

    def hold():
        with PLT_LOCK:
            held.set()
            release.wait(60)

    thread = threading.Thread(target=hold)
    thread.start()
    held.wait()
    return thread


def test_a_wait_times_out_and_a_condition_on_it_wakes():
    release = threading.Event()
    holder = held_elsewhere(release)
    assert PLT_LOCK.acquire(timeout=0.2) is False
    release.set()
    assert PLT_LOCK.acquire(timeout=10) is True
    PLT_LOCK.release()
    holder.join()

    condition, woken, entered = threading.Condition(PLT_LOCK), [], threading.Event()

    def wait():
        with condition:
            entered.set()
            woken.append(condition.wait(60))

    waiter = threading.Thread(target=wait)
    waiter.start()
    entered.wait()
    with condition:  # taken once the waiter waits
        condition.notify()
    waiter.join()
    assert woken == [True]


class Stop(Exception):
    pass


def test_a_signal_handler_s_exception_comes_out_of_a_wait_for_it():
    def stop(*_):
        raise Stop

    previous = signal.signal(signal.SIGUSR1, stop)
    release = threading.Event()
    holder = held_elsewhere(release)  # until the wait is over: an uninterrupted one would last 60 s
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    start = time.monotonic()
    try:
        with pytest.raises(Stop):
            PLT_LOCK.acquire()
        assert time.monotonic() - start < 30
    finally:
        signal.signal(signal.SIGUSR1, previous)
        release.set()
        holder.join()
    assert not PLT_LOCK._is_owned()


# The interpreter parks a daemon thread that asks for it back while it
# finalises, and that thread keeps whatever native lock it holds. Here a waiter
# for the lock is woken by the finalising thread itself: sys.stdout's flush,
# which the interpreter calls once daemon threads can no longer take it back,
# lets the lock go, waits until the woken waiter has taken the native lock
# (seen held, or 2 s, long enough for a woken thread), then takes the lock.
PARKED_WAITER = r"""
import os, sys, threading, time
from vexo_data_api._mychart.base import PLT_LOCK


def take():
    with PLT_LOCK:
        pass


class FlushTakesTheLock:
    closed, done = False, False

    def write(self, text):
        return len(text)

    def flush(self):
        if self.done or not sys.is_finalizing():
            return
        self.done = True
        PLT_LOCK.release()
        end = time.monotonic() + 2
        while time.monotonic() < end and PLT_LOCK.acquire(False):
            PLT_LOCK.release()
        PLT_LOCK.acquire()
        os.write(1, b"taken\n")
        PLT_LOCK.release()


PLT_LOCK.acquire()
sys.setswitchinterval(1000)  # this thread lets the interpreter go only where it waits
waiter = threading.Thread(target=take, daemon=True)
waiter.start()  # returns once the waiter let the interpreter go: it waits for the native lock
sys.stdout = FlushTakesTheLock()
"""


def test_a_waiter_parked_by_finalisation_keeps_no_lock():
    env = dict(os.environ, PYTHONPATH=str(Path(vexo_data_api.__file__).resolve().parent.parent))
    try:
        out = subprocess.run([sys.executable, "-c", PARKED_WAITER], capture_output=True, text=True, env=env,
                             timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail("the exit hung: the parked waiter kept the chart lock")
    assert (out.returncode, out.stdout, out.stderr) == (0, "taken\n", "")
