from contextlib import AbstractContextManager
from typing import Any

import pandas as pd
from sqlalchemy.engine import URL

def get_service_tavic() -> dict[str, Any]: ...

class MysqlDatabase:
    def __init__(self, url: str | URL, connect_timeout: float = 10, read_timeout: float | None = 60,
                 write_timeout: float | None = 60, pool_size: int = 5, max_overflow: int = 10,
                 pool_timeout: float = 30) -> None: ...
    def with_conn(self) -> AbstractContextManager[Any]: ...
    def safe_read_sql(self, sql: str, params: dict[str, Any] | None, conn: Any) -> pd.DataFrame: ...
