from typing import Any

import pandas as pd

# (connect, read) seconds of every HTTP request.
TIMEOUT: tuple[float, float]
# Seconds a whole request may take, retries included.
DEADLINE: float

class Tool:
    @staticmethod
    def df2list(df: pd.DataFrame) -> list[list[Any]]: ...
    @staticmethod
    def df_fill_to_end(df: pd.DataFrame, column: str) -> pd.DataFrame: ...

def urljoin(base: str, path: str) -> str: ...
def http(url: str, post_data: dict[str, Any] | None = None, headers: dict[str, Any] | None = None) -> Any: ...
