// Indicator data service: validated query records, the MySQL repositories for
// economic-database indicators and futures quotations (tavic_repositories.hpp),
// the data interface request function and the MySQL and HTTP data services.
#include "host/platform.hpp"
#include "tavic_repositories.hpp"
#include "tavic_rows.hpp"

#include <cstring>
#include <string>

using namespace vx;

namespace {

const char *const MODULE = "vexo_data_api._service.tavic";

// Routing of ServiceTavicMysql: one colon (ASCII or full-width) is a quotation.
py::object route(py::object self, py::object param) {
    py::object id = param.attr("morvik_id").attr("replace")("：", ":").attr("replace")(" ", "");
    bool quotation = length(id.attr("split")(":")) == 2;
    return self.attr(quotation ? "_repo_tavic_quo" : "_repo_tavic");
}

py::object http(py::object url, py::object post_data, py::object headers, py::module_ m, py::module_ util) {
    // One time-out setting, one deadline and one size limit for every platform request of the package.
    return platform_request(m.attr("requests"), m.attr("json"), url, post_data, headers, util.attr("TIMEOUT"),
                            util.attr("DEADLINE"), util.attr("MAX_REPLY_BYTES"));
}

// Series query body: morvik_id, and the dates that are set, as ISO text.
py::dict series_body(py::object param) {
    py::dict body("morvik_id"_a = param.attr("morvik_id"));
    for (const char *key : {"start_date", "end_date"}) {
        py::object d = param.attr(key);
        if (truthy(d)) body[key] = py::str(d);
    }
    return body;
}

py::object http_post(py::object self, py::module_ m, const char *path, py::object body) {
    py::object url = m.attr("urljoin")(self.attr("_url_prefix"), path);
    return m.attr("http")(url, body, self.attr("_headers"));
}

// The rows of a series reply (get_data, or get_data_detail when `detail`).
py::object series_of(py::object self, py::module_ m, py::object param, bool detail) {
    py::object url = m.attr("urljoin")(self.attr("_url_prefix"), detail ? "/dataapi/tavicdetail" : "/dataapi/tavic");
    py::object payload = m.attr("http")(url, series_body(param), self.attr("_headers"));
    bool quotation = !detail && length(param.attr("morvik_id").attr("split")(":")) == 2;
    return read_series(m, payload, quotation, detail, url, self.attr("_headers"));
}

// A record validator's module function called under pydantic 2, for the
// outcomes that pydantic 1 gives the same input.
py::object call_as_pydantic1(py::object func, py::object v, bool date) {
    try {
        py::object out = func(v);
        // pydantic 1 reads False as the Unix time 0, as it does 0; pydantic 2 refuses it.
        return date && out.is(py::bool_(false)) ? py::object(py::int_(0)) : out;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // pydantic 1 reports a TypeError raised in a validator (a bytes identifier) as
        // its validation error; pydantic 2 lets it through, but reports a ValueError.
        while_handling(e, [&] { raise(PyExc_ValueError, str_of(e.value())); });
        throw;
    }
}

// Exception(text), with the identifier forms in a note.
[[noreturn]] void refuse_identifier(py::object text, const char *lead) {
    std::string fields;
    for (const char *f : QUOTE_FIELDS) fields += std::string(fields.empty() ? "" : ", ") + f;
    raise_noted(PyExc_Exception, py::make_tuple(text),
                py::str(std::string(lead) + "an identifier is ID and six digits (ID000101), or a contract code, a "
                        "colon and a quote field (cu2401:close), the field one of " + fields));
}

// Query records: the identifier and date validators and the pydantic models.
void register_records(py::module_ m) {
    def_function(
        m, "validator_morvik_id",
        [m](py::object v) -> py::object {
            py::object s = v.attr("strip")();
            s = s.attr("replace")("：", ":").attr("replace")("，", ",").attr("replace")(" ", "");
            if (length(s.attr("split")(",")) > 1)
                refuse_identifier(concat("not support morvik_id ", s), "one identifier per series: ");
            py::list parts = s.attr("split")(":");
            if (length(parts) == 2) {
                py::object field = parts[1];
                if (!is_quote_field(field)) refuse_identifier(concat("quo not supprt field ", field), "");
                return s;
            }
            if (!m.attr("re").attr("match")("^ID[0-9]{6}$", s).is_none()) return s;
            refuse_identifier(concat("not support morvikid ", s), "");
        },
        py::arg("v"),
        "Normalise an indicator identifier (strip, full-width ':' and ',' to ASCII, blanks removed) and\n"
        "check it is 'ID' and six digits or 'contract:field' with a known quote field.");

    def_function(
        m, "validator_date",
        [m](py::object v) -> py::object {
            if (!truthy(v)) return v;
            return m.attr("parse")(py::str(v)).attr("date")();
        },
        py::arg("v"), "A falsy value unchanged, else the date that its text denotes.");

    // pydantic 2 has field_validator: there the records are its own models,
    // with "before" validators and validated defaults in place of pre and always.
    py::module_ pydantic = import("pydantic");
    const bool v2 = has_attr(pydantic, "field_validator");
    // Each validator is its own function and looks the module function up at
    // every call, so rebinding it on the module takes effect.
    auto field_validator = [&](const char *field, const char *func, const char *name, const char *qualname) {
        const bool date = std::strcmp(func, "validator_date") == 0;
        py::cpp_function impl([m, func, v2, date](py::object, py::object v) -> py::object {
            return v2 ? call_as_pydantic1(m.attr(func), v, date) : py::object(m.attr(func)(v));
        });
        py::object f = native_function(impl, MODULE, name, qualname, {"cls", "v"});
        if (v2) return pydantic.attr("field_validator")(field, "mode"_a = "before")(f);
        return m.attr("validator")(field, "pre"_a = true, "always"_a = true)(f);
    };
    py::object str_t = type_object(&PyUnicode_Type);
    py::object base_model = m.attr("BaseModel");
    py::object date_t = m.attr("datetime").attr("date");
    py::object optional_date = m.attr("Optional")[date_t];
    // A date left out is None, and its validator still runs on it.
    auto no_date = [&]() -> py::object {
        return v2 ? pydantic.attr("Field")(py::none(), "validate_default"_a = true) : py::none();
    };

    define_class(m, "ParamMorvikid", {base_model},
                 {{"__annotations__", py::dict("morvik_id"_a = str_t)},
                  {"set_morvik_id",
                   field_validator("morvik_id", "validator_morvik_id", "set_morvik_id", "ParamMorvikid.set_morvik_id")}});

    py::dict tavicdata_fields;
    tavicdata_fields["morvik_id"] = str_t;
    tavicdata_fields["start_date"] = optional_date;
    tavicdata_fields["end_date"] = optional_date;
    define_class(m, "ParamTavicdata", {base_model},
                 {{"__annotations__", tavicdata_fields},
                  {"start_date", no_date()},
                  {"end_date", no_date()},
                  {"set_morvik_id",
                   field_validator("morvik_id", "validator_morvik_id", "set_morvik_id", "ParamTavicdata.set_morvik_id")},
                  {"set_start_date", field_validator("start_date", "validator_date", "set_start_date", "ParamTavicdata.set_start_date")},
                  {"set_end_date", field_validator("end_date", "validator_date", "set_end_date", "ParamTavicdata.set_end_date")}});

    def_function(
        m, "_se_condition",
        [](py::object start_date, py::object end_date) { return py::str(se_condition(start_date, end_date)); },
        py::arg("start_date"), py::arg("end_date"),
        "Date condition of a data query: inclusive bounds for the dates given (datetime.date or None).");
}

// The data service interface and the MySQL data service; returns the interface.
py::object register_services(py::module_ m) {
    py::object service = define_class(m, "ServiceTavic", {}, {}, "Data service interface.");
    for (const char *op : {"get_data", "get_data_detail", "get_info"})
        def_method(service, op, [](py::object, py::object) { raise_bare_exception(); }, py::arg("param"));

    py::object service_mysql = define_class(
        m, "ServiceTavicMysql", {service}, {},
        "Data service on MySQL: quotation identifiers (one colon) go to the quotation repository, the\n"
        "others to the indicator repository.");
    def_method(
        service_mysql, "__init__",
        [m](py::object self, py::object database, py::object repo_tavic, py::object repo_tavic_quo) {
            self.attr("_repo_tavic") = truthy(repo_tavic) ? repo_tavic : m.attr("RepoTavicMysql")(database);
            self.attr("_repo_tavic_quo") =
                truthy(repo_tavic_quo) ? repo_tavic_quo : m.attr("RepoTavicQuoMysql")(database);
        },
        py::arg("database"), py::arg("repo_tavic") = py::none(), py::arg("repo_tavic_quo") = py::none());
    def_method(service_mysql, "get_data",
               [](py::object self, py::object param) { return route(self, param).attr("get_data")(param); },
               py::arg("param"));
    def_method(service_mysql, "get_data_detail",
               [](py::object self, py::object param) { return route(self, param).attr("get_data_detail")(param); },
               py::arg("param"));
    def_method(service_mysql, "get_info",
               [](py::object self, py::object param) {
                   return expect_dict(route(self, param).attr("get_info")(param));
               },
               py::arg("param"));
    return service;
}

// The data interface request function, and `requests` imported when first used.
void register_request(py::module_ m, py::module_ util) {
    // requests is most of the import time of the charting modules: it must be
    // installed (checked now) and is imported when first used.
    if (import("importlib.util").attr("find_spec")("requests").is_none()) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)(
            "No module named 'requests'", "name"_a = "requests");
        PyErr_SetObject(PyExc_ModuleNotFoundError, err.ptr());
        rethrow();
    }
    def_function(m, "__getattr__", [m](py::object name) -> py::object {
        if (py::str(name).equal(py::str("requests"))) {
            py::object requests = import("requests");
            m.attr("requests") = requests;
            return requests;
        }
        raise_with(PyExc_AttributeError,
                   py::str("module {!r} has no attribute {!r}").format(m.attr("__name__"), name));
    }, py::arg("name"));
    m.attr("json") = import("json");

    def_function(
        m, "http",
        [m, util](py::object url, py::object post_data, py::object headers) {
            return http(url, post_data, headers, m, util);
        },
        py::arg("url"), py::arg("post_data") = py::none(), py::arg("headers") = py::none(),
        "One data interface request (POST of post_data as JSON, GET when it is None); returns the `data`\n"
        "of the reply {\"code\": 0, \"data\": ...}. A status other than 200 raises Exception(status), any\n"
        "other reply Exception(reply). The time-out is vexo_data_api.util.TIMEOUT, the deadline of the whole\n"
        "request vexo_data_api.util.DEADLINE, the size of its body vexo_data_api.util.MAX_REPLY_BYTES (then\n"
        "Exception), all read at each call; a redirect to another origin raises Exception. Every connection the request opened is closed when it returns or raises.");
}

// The data service on the platform's HTTP data interface.
void register_http_service(py::module_ m, py::object service) {
    py::object service_http = define_class(m, "ServiceTavicHttp", {service}, {},
                                           "Data service on the platform's HTTP data interface.");
    def_method(
        service_http, "__init__",
        [](py::object self, py::object url_prefix, py::object headers) {
            check_str(url_prefix, "url_prefix");
            check_dict(headers, "headers");
            self.attr("_url_prefix") = url_prefix;
            self.attr("_headers") = headers;
        },
        py::arg("url_prefix"), py::arg("headers"));
    def_method(
        service_http, "get_info",
        [m](py::object self, py::object param) {
            py::object body = type_object(&PyDict_Type)(param);
            return http_post(self, m, "/dataapi/tavicinfo", body);
        },
        py::arg("param"));
    def_method(
        service_http, "get_data", [m](py::object self, py::object param) { return series_of(self, m, param, false); },
        py::arg("param"));
    def_method(
        service_http, "get_data_detail",
        [m](py::object self, py::object param) { return series_of(self, m, param, true); }, py::arg("param"));
    def_method(service_http, "get_tavic_menu", [m](py::object self) {
        py::object url = m.attr("urljoin")(self.attr("_url_prefix"), "/dataapi/tavicmenu");
        return m.attr("pd").attr("DataFrame")(m.attr("http")(url, "headers"_a = self.attr("_headers")));
    });
}

}  // namespace

VX_MODULE(tavic, m) {
    m.attr("re") = import("re");
    m.attr("datetime") = import("datetime");
    m.attr("pd") = import("pandas");
    m.attr("Optional") = import_from("typing", "Optional");
    m.attr("parse") = import_from("dateutil.parser", "parse");
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("validator") = import_from("pydantic", "validator");
    py::module_ util = import("vexo_data_api.util");
    m.attr("urljoin") = util.attr("urljoin");

    register_records(m);
    register_repositories(m);
    py::object service = register_services(m);
    register_request(m, util);
    register_http_service(m, service);
}
