from typing import Any

_GLOBAL_VAR: dict[str, Any]

def _get_global_var() -> dict[str, Any]: ...
def configure(url: str | None = None, headers: dict[str, Any] | None = None,
              service_tavic: dict[str, Any] | None = None) -> None: ...
