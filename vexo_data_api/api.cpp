// Package configuration: the platform address, request headers and the data
// service entry that the formula evaluator builds its data service from.
#include "toolkit/toolkit.hpp"

using namespace vx;

VX_MODULE(api, m) {
    m.attr("__version__") = VEXO_VERSION;
    // The defaults set here hold until `configure` replaces them: an empty url, empty headers, and
    // no data service entry yet.
    py::dict config;
    config["url"] = "";
    config["headers"] = py::dict();
    // None marks the data service entry as not yet bound, and `_get_global_var` fills it in on its
    // first call.
    config["service_tavic"] = py::none();
    m.attr("_GLOBAL_VAR") = config;

    def_function(
        m, "_get_global_var",
        [m]() -> py::object {
            // Casting an existing dict to py::dict keeps the same object, so the lazy binding
            // below is written into the module's stored configuration and is seen by every later
            // call.
            py::dict cfg = m.attr("_GLOBAL_VAR");
            // The default entry needs the data service module, which imports
            // this one indirectly: bind it on first use.
            if (cfg["service_tavic"].is_none()) {
                py::object http_service = import_from("vexo_data_api._service.tavic", "ServiceTavicHttp");
                cfg["service_tavic"] = py::dict("name"_a = "http", "class_obj"_a = http_service,
                                                "option"_a = py::dict());
            }
            // The live dictionary is returned, not a copy: a caller that edits it changes the
            // configuration for every later request.
            return std::move(cfg);
        },
        "Return the live configuration dictionary (keys url, headers, service_tavic).");

    def_function(
        m, "configure",
        [m](py::object url, py::object headers, py::object service_tavic) {
            check_str(url, "url", true);
            check_dict(headers, "headers", true);
            check_dict(service_tavic, "service_tavic", true);
            py::dict cfg = m.attr("_GLOBAL_VAR");
            // Only the keys that are given are overwritten, so `configure(url=...)` leaves the
            // headers and the service entry as they were.
            if (!url.is_none()) cfg["url"] = url;
            if (!headers.is_none()) cfg["headers"] = headers;
            if (!service_tavic.is_none()) {
                // All three keys are checked before anything is stored, so a service entry that is
                // missing one raises ValueError and leaves the previous entry in place; only the
                // keys' presence is checked, not their values.
                for (const char *key : {"name", "class_obj", "option"})
                    if (!service_tavic.contains(key))
                        raise(PyExc_ValueError, std::string("service_tavic needs the key ") + key);
                cfg["service_tavic"] = service_tavic;
            }
        },
        py::arg("url") = py::none(), py::arg("headers") = py::none(),
        py::arg("service_tavic") = py::none(),
        "Update the configuration keys that are given.\n\n"
        "service_tavic: {'name': 'http' | 'mysql', 'class_obj': <service class>, 'option': {...}};\n"
        "for 'mysql' the option holds the database object under 'database'.");
}
