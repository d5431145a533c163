from typing import Any, SupportsFloat

import pandas as pd

# (connect, read) seconds of every HTTP request, or one number for both; None: no time-out.
TIMEOUT: SupportsFloat | tuple[SupportsFloat | None, SupportsFloat | None] | None
# Seconds a whole request may take; None: no deadline.
DEADLINE: SupportsFloat | None
# Bytes a reply's body may hold once decompressed, counted while it is read; None: no limit.
MAX_REPLY_BYTES: int | None

class Tool:
    @staticmethod
    def df2list(df: pd.DataFrame) -> list[list[Any]]: ...
    @staticmethod
    def df_fill_to_end(df: pd.DataFrame, column: str) -> pd.DataFrame: ...

def urljoin(base: str, path: str) -> str: ...
def http(url: str, post_data: dict[str, Any] | None = None, headers: dict[str, Any] | None = None) -> Any: ...
