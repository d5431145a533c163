"""Charts in a process forked while another thread holds PLT_LOCK or draws, or
while the lock's holder waits for the fork, and Ctrl-C during the fork's wait.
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


# Ctrl-C (SIGINT from a timer) while the fork waits for a thread that holds
# the lock, for less or more than the fork waits (FORK_WAIT, 5 s). The child
# writes its pid first: the interrupt comes out of os.fork() before its value
# is kept. The child runs Python code for a while, then draws.
INTERRUPTED = """
    held = threading.Event()

    def hold():
        with PLT_LOCK:
            held.set()
            time.sleep({hold})

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    r, w = os.pipe()
    interrupts, start = 0, time.monotonic()
    try:
        if os.fork() == 0:
            os.write(w, str(os.getpid()).encode())
            try:
                time.sleep(0.5)
                os._exit(0 if draw() == PNG_START else 1)
            except BaseException:
                os._exit(3)
    except KeyboardInterrupt:
        interrupts += 1
    waited = time.monotonic() - start
    end = time.monotonic() + 1
    while time.monotonic() < end:  # a second delivery would show here
        try:
            time.sleep(0.01)
        except KeyboardInterrupt:
            interrupts += 1
    result = {{"interrupts": interrupts, "waited": round(waited), "child": exit_codes([int(os.read(r, 20))])}}
    holder.join()
"""

WAIT_CASES = {
    "Ctrl-C while the fork waits for the drawer": (INTERRUPTED.format(hold=3),
                                                   {"interrupts": 1, "waited": 3, "child": [0]}),
    "Ctrl-C while the fork waits in vain": (INTERRUPTED.format(hold=8),
                                            {"interrupts": 1, "waited": 5, "child": [0]}),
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
    # same holder still holds it goes on at once; a new holding is waited for.
    "one wait per holding": ("""
        holding, release = threading.Event(), threading.Event()

        def hold():
            with PLT_LOCK:
                holding.set()
                release.wait()
            with PLT_LOCK:  # a new holding
                time.sleep(1)

        def timed_fork():
            start = time.monotonic()
            pid = forked(lambda: draw() == PNG_START)
            waited = time.monotonic() - start
            return exit_codes([pid]), waited

        holder = threading.Thread(target=hold)
        holder.start()
        holding.wait()
        (first, t1), (second, t2) = timed_fork(), timed_fork()
        release.set()
        time.sleep(0.3)
        third, t3 = timed_fork()
        holder.join()
        result = {"children": first + second + third, "waits": [t1 > 4.5, t2 < 1, 0.3 < t3 < 2.5]}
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
                time.sleep(0.5)  # the fork is waiting for the chart lock by now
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
