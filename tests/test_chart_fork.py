"""Charts in a process forked while another thread holds PLT_LOCK or draws, or
while the lock's holder waits for the fork, and signals during the fork's wait.
Each case runs in an interpreter of its own (tests/_forkkit.py), in a session of
its own, and its forked children are waited for with a deadline: a hang fails
the test instead of hanging it, and whatever is left is killed."""

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vexo_data_api
from _forkkit import CHILD_SECONDS, PNG_START

# The children import the tests' helpers and the package these tests run against.
PATH = os.pathsep.join([str(Path(__file__).resolve().parent), str(Path(vexo_data_api.__file__).resolve().parent.parent)])

CASES = {  # each sets `result`, the forked children's exit codes
    # Another thread holds the lock for a while: the fork waits for it, and the
    # child draws, saves the current figure (the lock as chart.py took it) and takes the lock.
    "lock held by another thread": """
        held, release = threading.Event(), threading.Event()

        def hold():
            with PLT_LOCK:
                held.set()
                release.wait()

        holder = threading.Thread(target=hold)
        holder.start()
        held.wait()
        threading.Timer(0.5, release.set).start()
        result = exit_codes([forked(lambda: draw() == PNG_START and chart_save_current_plt_to_base64_str()
                                    and PLT_LOCK.acquire(timeout=1))])
        holder.join()
    """,
    # The forking thread holds the lock itself: in the child it still holds it,
    # once, and frees it by leaving its `with` block, as the parent does.
    "lock held by the forking thread": """
        def leave_and_draw_on_a_thread():
            PLT_LOCK.release()  # what leaving the `with` block does
            other = threading.Thread(target=draw)
            other.start()
            other.join(10)
            try:
                PLT_LOCK.release()
            except RuntimeError:  # not held any more
                return not other.is_alive()

        with PLT_LOCK:
            result = exit_codes([forked(leave_and_draw_on_a_thread)])
    """,
    "20 forks while a thread draws": """
        stop, thread = drawing_thread()
        result = exit_codes([forked(lambda: draw() == PNG_START) for _ in range(20)])
        stop.set()
        thread.join()
    """,
    "fork pool started while a thread draws": """
        stop, thread = drawing_thread()
        with multiprocessing.get_context("fork").Pool(4) as pool:
            result = [0 if png == PNG_START else png for png in pool.map_async(draw, range(8)).get(CHILD_SECONDS)]
        stop.set()
        thread.join()
    """,
}

PRELUDE = """\
import json, multiprocessing, os, signal, threading, time
from _forkkit import CHILD_SECONDS, PNG_START, draw, drawing_thread, exit_codes, forked
from vexo_data_api._mychart.base import PLT_LOCK
from vexo_data_api.chart import chart_save_current_plt_to_base64_str
"""


def run(case_text):
    """Runs a case's script; its last line of output read as JSON, and its stderr."""
    script = PRELUDE + textwrap.dedent(case_text) + "print(json.dumps(result))\n"
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=PATH)
    proc = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=4 * CHILD_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # its forked children too
        out, err = proc.communicate()
        pytest.fail(f"hung:\n{out}\n{err}")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert proc.returncode == 0, err
    return json.loads(out.splitlines()[-1]), err


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_process_forked_amid_charts_draws_its_own(case):
    result, _ = run(CASES[case])
    assert result and set(result) == {0}


WAIT_CASES = {
    # The holder waits for the fork: a pool forking new workers from its own
    # thread. Each worker draws, with the lock free in it.
    "a fork pool replacing its workers inside the lock": ("""
        with multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
            with PLT_LOCK:
                pngs = pool.map_async(draw, range(6)).get(CHILD_SECONDS)
        result = {"pngs": sorted(set(pngs))}
    """, {"pngs": [PNG_START]}),
    "a fork pool used while a chart draws": ("""
        from _chartkit import THREE_YEARS, serie
        from vexo_data_api._mychart.chart.unvar import ChartUnvar, VmplUnvar
        pool = multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1)

        class Pooled(VmplUnvar):
            def _plot(self):
                self.mapped = pool.map_async(abs, range(-6, 0)).get(CHILD_SECONDS)
                super()._plot()

        class ChartPooled(ChartUnvar):
            vmpl_class = Pooled

        chart = ChartPooled(serie_lst=serie(THREE_YEARS, range(36)))
        chart.close()
        pool.terminate()
        result = {"mapped": chart.renderer.mapped, "png": chart.renderer.base64_str[:len(PNG_START)]}
    """, {"mapped": [6, 5, 4, 3, 2, 1], "png": PNG_START}),
    # The fork waits for the lock once per holding: a second fork while the
    # same holder still holds it goes on at once; a new holding is waited for
    # (its holder lets it go once the fork's hooks have begun).
    "one wait per holding": ("""
        holding, release, again, forking = threading.Event(), threading.Event(), threading.Event(), threading.Lock()
        released = []

        def hold():
            with PLT_LOCK:
                holding.set()
                release.wait()
            with PLT_LOCK:  # a new holding
                again.set()
                forking.acquire()
                time.sleep(0.2)
                released.append(time.monotonic())

        def timed_fork():
            start = time.monotonic()
            pid = forked(lambda: draw() == PNG_START)
            end = time.monotonic()
            return exit_codes([pid]), end - start, end

        forking.acquire()
        holder = threading.Thread(target=hold)
        holder.start()
        holding.wait()
        (first, t1, _), (second, t2, _) = timed_fork(), timed_fork()
        release.set()
        again.wait()
        os.register_at_fork(before=forking.release)
        third, t3, end = timed_fork()
        holder.join()
        result = {"children": first + second + third, "waits": [t1 >= 5, t2 < 5, released[0] < end and t3 < 5]}
    """, {"children": [0, 0, 0], "waits": [True, True, True]}),
    # Hook order: a library imported after the package (concurrent.futures,
    # say) registers its before hook later, so the fork takes that library's
    # lock before it waits for ours; a drawer that then needs that lock waits
    # for the fork. The fork gives up after its bound, and both go on.
    "a drawer waiting for a lock the fork took before the chart lock": ("""
        from _chartkit import THREE_YEARS, serie
        from vexo_data_api._mychart.chart.unvar import ChartUnvar, VmplUnvar
        library_lock, drawing = threading.Lock(), threading.Event()
        os.register_at_fork(before=library_lock.acquire, after_in_parent=library_lock.release,
                            after_in_child=library_lock.release)

        class Locking(VmplUnvar):
            def _plot(self):
                drawing.set()
                while not library_lock.locked():  # the fork took it: it waits for the chart lock next
                    time.sleep(0.01)
                with library_lock:
                    super()._plot()

        class ChartLocking(ChartUnvar):
            vmpl_class = Locking

        charts = []
        drawer = threading.Thread(target=lambda: charts.append(ChartLocking(serie_lst=serie(THREE_YEARS, range(36)))))
        drawer.start()
        drawing.wait()
        child = exit_codes([forked(lambda: draw() == PNG_START)])
        drawer.join(CHILD_SECONDS)
        result = {"child": child, "drawn": [c.renderer.base64_str[:len(PNG_START)] for c in charts]}
    """, {"child": [0], "drawn": [PNG_START]}),
}


@pytest.mark.parametrize("case", sorted(WAIT_CASES))
def test_a_fork_the_chart_lock_cannot_wait_for_completes(case):
    script, expected = WAIT_CASES[case]
    result, err = run(script)
    assert result == expected, err
    assert "Exception ignored" not in err  # every fork hook ran and did its part


# A signal whose handler raises, sent while the fork waits for a thread that
# holds the lock; the holder lets it go then, or holds it past the fork's bound
# (5 s). What the handler raises comes out of os.fork() in the parent, once;
# the child, which writes its pid first and runs Python code for a while, gets
# nothing. The holder signals once the fork's hooks have begun: a before hook
# registered after the package's runs just before the chart lock's.
SIGNALLED = """
    def raising(error):
        def handler(*_):
            raise error
        return handler

    {handler}
    held, done, forking = threading.Event(), threading.Event(), threading.Lock()
    forking.acquire()
    main = threading.main_thread().ident

    def hold():
        with PLT_LOCK:
            held.set()
            forking.acquire()
            signal.pthread_kill(main, signal.{signal})
            {holds}

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    os.register_at_fork(before=forking.release)
    r, w = os.pipe()
    raised, start = [], time.monotonic()
    try:
        if os.fork() == 0:
            os.write(w, str(os.getpid()).encode())
            try:
                time.sleep(0.5)
                os._exit(0 if draw() == PNG_START else 1)
            except BaseException:
                os._exit(3)
    except BaseException as e:
        raised.append(type(e).__name__)
    waited = time.monotonic() - start
    for _ in range(50):  # a second delivery would show here
        try:
            time.sleep(0.01)
        except BaseException as e:
            raised.append(type(e).__name__)
    done.set()
    result = {{"raised": raised, "gave up": waited >= 5, "child": exit_codes([int(os.read(r, 20))])}}
    holder.join()
"""

# The handler each signal has, and what it raises. A test runner started in the
# background of a shell ignores SIGINT, and its children inherit that: the
# script sets Python's own handler, as an interactive Python has it.
HANDLERS = {
    "Ctrl-C": ("SIGINT", "signal.signal(signal.SIGINT, signal.default_int_handler)", "KeyboardInterrupt"),
    "SIGTERM raising SystemExit": (
        "SIGTERM", "signal.signal(signal.SIGTERM, raising(SystemExit(3)))", "SystemExit"),
    "SIGALRM raising TimeoutError": (
        "SIGALRM", "signal.signal(signal.SIGALRM, raising(TimeoutError()))", "TimeoutError"),
    "SIGALRM with the Ctrl-C handler": (
        "SIGALRM", "signal.signal(signal.SIGALRM, signal.default_int_handler)", "KeyboardInterrupt"),
}


@pytest.mark.parametrize("handler, gives_up", [
    pytest.param(h, up, id=f"{h}, {'held past the bound' if up else 'the holder lets go'}")
    for h, up in [(h, False) for h in HANDLERS] + [("Ctrl-C", True), ("SIGALRM raising TimeoutError", True)]])
def test_a_signal_during_the_fork_s_wait_comes_out_of_fork_once(handler, gives_up):
    signame, setup, raises = HANDLERS[handler]
    holds = "done.wait()" if gives_up else "pass"
    result, err = run(SIGNALLED.format(handler=setup, signal=signame, holds=holds))
    assert result == {"raised": [raises], "gave up": gives_up, "child": [0]}, err
    assert "Exception ignored" not in err
