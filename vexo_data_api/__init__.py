from vexo_data_api.api import _get_global_var  # noqa: F401
