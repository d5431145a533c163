from vexo_data_api._service._host import MysqlDatabase, get_service_tavic  # noqa: F401
