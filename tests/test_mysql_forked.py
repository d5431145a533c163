"""The MySQL database object across os.fork(), on the real MariaDB server: the
child never uses a connection its parent opened. Each case runs in its own
interpreter under a time-out."""

import subprocess
import sys
import textwrap

FORKED = textwrap.dedent("""
    import os, sys
    from vexo_data_api._service import MysqlDatabase

    db = MysqlDatabase(sys.argv[1])
    with db.with_conn() as conn:  # leaves its connection idle for the next scope
        db.safe_read_sql("select 1 as one", {}, conn)
    pid = os.fork()
    me = "child" if pid == 0 else "parent"
    crossed = errors = 0
    for i in range(300):
        try:
            with db.with_conn() as conn:
                if db.safe_read_sql("select %(m)s as m", {"m": me}, conn)["m"].tolist() != [me]:
                    crossed += 1
        except Exception as exc:
            errors += 1
            print(me, repr(exc), file=sys.stderr)
    sys.stdout.write(f"{me} {crossed} {errors}\\n")  # one write: the other process prints at the same time
    sys.stdout.flush()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
""")


def test_a_forked_child_never_uses_its_parent_s_connections(mysql_url):
    run = subprocess.run([sys.executable, "-c", FORKED, mysql_url], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert sorted(run.stdout.split("\n")[:2]) == ["child 0 0", "parent 0 0"], run.stdout + run.stderr


# The child's threads all make their first scope at once, and switch threads
# as often as the interpreter allows: none may go on before the parent's pool
# is replaced, and none may take one of the parent's connections from it.
FORKED_THREADS = textwrap.dedent("""
    import os, sys, threading
    from vexo_data_api._service import MysqlDatabase

    for _ in range(5):
        db = MysqlDatabase(sys.argv[1], pool_size=1)
        parents = set()

        def nest(k):
            with db.with_conn() as conn:
                parents.add(conn.exec_driver_sql("SELECT CONNECTION_ID()").scalar())
                if k > 1:
                    nest(k - 1)

        nest(4)  # one connection left idle, three handed back to the pool
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            sys.setswitchinterval(1e-6)
            seen, start = [], threading.Barrier(8)

            def first_scope():
                start.wait()
                with db.with_conn() as conn:
                    seen.append(conn.exec_driver_sql("SELECT CONNECTION_ID()").scalar())

            threads = [threading.Thread(target=first_scope) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            os.write(w, " ".join(map(str, seen)).encode())
            os._exit(0)
        os.close(w)
        os.waitpid(pid, 0)
        with os.fdopen(r) as child:
            seen = [int(i) for i in child.read().split()]
        print(len(seen), len(set(seen)), sorted(set(seen) & parents), flush=True)
""")


def test_the_threads_of_a_forked_child_never_take_a_connection_of_its_parent(mysql_url):
    run = subprocess.run([sys.executable, "-c", FORKED_THREADS, mysql_url], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    # each round: 8 scopes on 8 connections of the child's own
    assert run.stdout.splitlines() == ["8 8 []"] * 5, run.stdout + run.stderr
