from vexo_data_api.api import __version__, _get_global_var  # noqa: F401
