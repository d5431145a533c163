"""Charts in a process forked while another thread holds PLT_LOCK or draws.
Each case runs in an interpreter of its own (tests/_forkkit.py), and its forked
children are waited for with a deadline: a hang fails the test instead of hanging it."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vexo_data_api
from _forkkit import CHILD_SECONDS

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
import json, multiprocessing, threading
from _forkkit import CHILD_SECONDS, PNG_START, draw, drawing_thread, exit_codes, forked
from vexo_data_api._mychart.base import PLT_LOCK
from vexo_data_api.chart import chart_save_current_plt_to_base64_str
"""


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_process_forked_amid_charts_draws_its_own(case):
    script = PRELUDE + textwrap.dedent(CASES[case]) + "print(json.dumps(result))\n"
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=PATH)
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=4 * CHILD_SECONDS)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result and set(result) == {0}
