try:
    from vexo_data_api.api import __version__, _get_global_var  # noqa: F401
except ModuleNotFoundError as exc:  # a source folder without its compiled modules
    if exc.name != "vexo_data_api.api":
        raise
    raise ModuleNotFoundError(
        f"No module named 'vexo_data_api.api': {__path__[0]} holds the package's sources without its compiled "
        "modules, and it hides the installed package when Python starts in the folder above it. Run Python from "
        "another folder, or build the modules in place (scripts/dev-build).", name=exc.name) from None
