"""The MariaDB server of a benchmark: VEXO_TEST_MYSQL_URL when set, else a
throwaway one started with scripts/mysql-test-server."""

import contextlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "mysql-test-server"


@contextlib.contextmanager
def mysql_url():
    url = os.environ.get("VEXO_TEST_MYSQL_URL", "").strip()
    if url:
        yield url
        return
    directory = tempfile.mkdtemp(prefix="vexo-bench-mysql-")
    try:
        yield subprocess.run([str(SCRIPT), "start", directory], check=True, capture_output=True,
                             text=True).stdout.strip()
    finally:
        subprocess.run([str(SCRIPT), "stop", directory], capture_output=True)
        shutil.rmtree(directory, ignore_errors=True)
