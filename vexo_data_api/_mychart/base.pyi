from typing import Any, ClassVar

import pandas as pd

from vexo_data_api.base import Serie

CHART_COLOR: list[list[float]]

class _ChartLock:
    """A re-entrant lock, as threading.RLock, that forks honour."""
    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool: ...
    def release(self) -> None: ...
    def __enter__(self) -> bool: ...
    def __exit__(self, *args: object) -> None: ...

# Held while a chart is prepared, drawn and saved, and while the current figure
# is saved; re-entrant, so callers can take it around their own pyplot code.
PLT_LOCK: _ChartLock
DEFAULT_CONFIG: dict[str, Any]

def solar_lunar_mapping() -> pd.DataFrame: ...

class ChartConfig(dict[str, Any]):
    def __missing__(self, key: str) -> Any: ...

class ChartElement:
    param: dict[str, Any]
    config: ChartConfig
    title: Any
    serie_lst: list[Serie]
    info: list[Any]
    index: Any
    data: Any
    def __init__(self, param: dict[str, Any], config: ChartConfig, title: Any, serie_lst: list[Serie]) -> None: ...

class VMPL:
    element: ChartElement
    base64_str: str
    def __init__(self, element: ChartElement) -> None: ...
    def plot(self) -> None: ...

class VECHART:
    element: ChartElement
    def __init__(self, element: ChartElement) -> None: ...

class Chart:
    name: ClassVar[str | None]
    desc: ClassVar[str | None]
    num: ClassVar[str | None]
    chart_type: ClassVar[str]
    is_season: ClassVar[bool]
    vmpl_class: ClassVar[type[VMPL]]
    element: ChartElement
    data: Any
    renderer: VMPL
    def __init__(self, *, grammar: str | None = None, type_name: str | None = None,
                 serie_lst: list[Serie] | None = None, param: dict[str, Any] | None = None,
                 var: dict[str, Any] | None = None) -> None: ...
    @property
    def info(self) -> list[Any]: ...
    def prepare_data(self) -> None: ...
    def close(self) -> None: ...
