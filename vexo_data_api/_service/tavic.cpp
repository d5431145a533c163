// Indicator data service: validated query records, the MySQL repositories for
// economic-database indicators and futures quotations, the data interface
// request function and the MySQL and HTTP data services.
#include "toolkit.hpp"

#include <pybind11/numpy.h>

#include <string>

using namespace vx;

namespace {

const char *const MODULE = "vexo_data_api._service.tavic";

// Quote fields of a quotation identifier, in the order they are tested.
const char *const QUOTE_FIELDS[] = {"close", "open", "high",  "low", "settle",
                                    "presettle", "preclose", "vol", "oi",  "amount"};

const char *const QUOTE_TABLE = "pallendor_china_day_quotation.china_future_day_quotation";

bool is_quote_field(py::handle field) {
    if (!PyUnicode_Check(field.ptr())) return false;
    for (const char *f : QUOTE_FIELDS)
        if (PyUnicode_CompareWithASCIIString(field.ptr(), f) == 0) return true;
    return false;
}

py::object concat(const char *prefix, py::handle text) {
    return steal_or_throw(PyNumber_Add(py::str(prefix).ptr(), text.ptr()));
}

[[noreturn]] void raise_bare_exception() {
    PyErr_SetNone(PyExc_Exception);
    rethrow();
}

// `with database.with_conn() as conn: return body(conn)`. An exit that reports
// the error as handled drops it, and the result is then None, as in Python.
template <typename F>
py::object in_conn_scope(py::handle database, F &&body) {
    py::object mgr = database.attr("with_conn")();
    py::object tp = py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(mgr.ptr()));
    py::object enter = tp.attr("__enter__");
    py::object exit = tp.attr("__exit__");
    py::object conn = enter(mgr);
    auto handled = [&](py::error_already_set &e) {
        bool dropped = false;
        while_handling(e, [&] {
            py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
            dropped = truthy(exit(mgr, e.type(), e.value(), tb));
        });
        return dropped;
    };
    py::object result;
    try {
        result = body(conn);
    } catch (py::error_already_set &e) {
        if (handled(e)) return py::none();
        throw;
    } catch (py::builtin_exception &b) {
        // Give the scope the Python error, so the connection is released.
        b.set_error();
        py::error_already_set e;
        if (handled(e)) return py::none();
        throw e;
    }
    exit(mgr, py::none(), py::none(), py::none());
    return result;
}

// A declared `dict` result: exactly a dict or None.
py::object expect_dict(py::object r) {
    if (!r.is_none() && !PyDict_CheckExact(r.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(r.ptr())->tp_name);
        rethrow();
    }
    return r;
}

// df["value"] through float(), in one pass. float64 stays as it is; other
// numeric columns are widened; anything else goes value by value, so None or
// non-numeric text fails as float() does and nothing is written.
void value_to_float(py::object df) {
    py::object col = df["value"];
    if (py::len(col) == 0) return;
    py::object dtype = col.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
        char kind = dt.kind();
        if (kind == 'f' && dt.itemsize() == 8 && dt.attr("isnative").cast<bool>()) return;
        if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
            set_item(df, "value", col.attr("astype")("float64"));
            return;
        }
    }
    // pandas 3 reads text as its `str` dtype, where a missing value (None) is
    // NaN: convert it as the None it was, so that the call fails as with pandas 2.
    const bool text = py::isinstance(dtype, import_from("pandas", "StringDtype"));
    py::list items = col.attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(items.ptr(), i);
        if (text && PyFloat_CheckExact(o)) o = Py_None;
        if (PyFloat_CheckExact(o)) {
            p[i] = PyFloat_AS_DOUBLE(o);
            continue;
        }
        PyObject *f = PyNumber_Float(o);
        if (!f) rethrow();
        p[i] = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    set_item(df, "value", out);
}

// ISO text of a real date (date-times as str() writes them); the base class's
// own formatting, so a subclass cannot put other text into the SQL.
std::string date_sql_text(py::handle v, const char *name) {
    py::module_ dt = import("datetime");
    py::object date_t = dt.attr("date"), datetime_t = dt.attr("datetime");
    py::object text;
    if (py::isinstance(v, datetime_t))
        text = datetime_t.attr("isoformat")(v, " ");
    else if (py::isinstance(v, date_t))
        text = date_t.attr("isoformat")(v);
    else
        raise(PyExc_TypeError, std::string("_se_condition: ") + name +
                                   " must be a datetime.date or None, not " + Py_TYPE(v.ptr())->tp_name);
    return text.cast<std::string>();
}

std::string se_condition(py::handle start_date, py::handle end_date) {
    std::string cond;
    if (!start_date.is_none()) cond += " and date>='" + date_sql_text(start_date, "start_date") + "' ";
    if (!end_date.is_none()) cond += " and date<='" + date_sql_text(end_date, "end_date") + "' ";
    return cond;
}

// Database and table names from the catalogue go into the SQL text unquoted:
// only letters, digits, '_' and '$'.
std::string sql_name(py::handle value) {
    py::str text = py::str(value);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    bool ok = n > 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             c == '$';
    }
    if (!ok) raise_plain(std::string("invalid sql identifier ") + str_of(py::repr(text)));
    return text.cast<std::string>();
}

// Indicator data query: catalogue lookup in a nested scope, then the rows.
py::object indicator_rows(py::object self, py::object param, const char *select, const char *order) {
    py::object database = self.attr("_database");
    return in_conn_scope(database, [&](py::object conn) {
        auto names = unpack2(self.attr("_find_morvikid_db_tb_info")(param.attr("morvik_id")));
        std::string cond = se_condition(param.attr("start_date"), param.attr("end_date"));
        std::string sql = std::string(select) + sql_name(names.first) + "." + sql_name(names.second) +
                          " where morvik_id=%(morvik_id)s and serial=0 " + cond + order;
        py::object df = database.attr("safe_read_sql")(sql, py::dict("morvik_id"_a = param.attr("morvik_id")),
                                                       conn);
        value_to_float(df);
        return df;
    });
}

// Quotation query: the contract code is bound, the checked field is a column.
py::object quotation_rows(py::object self, py::object param, py::module_ m, bool detail) {
    return in_conn_scope(self.attr("_database"), [&](py::object conn) {
        auto parts = unpack2(param.attr("morvik_id").attr("split")(":"));
        if (!is_quote_field(parts.second)) raise_plain(concat("quo not supprt field ", parts.second));
        std::string cond = se_condition(param.attr("start_date"), param.attr("end_date"));
        std::string sql = "select date, " + parts.second.cast<std::string>() + " as value" +
                          (detail ? ", 0 as serial, create_dt" : "") + " from " + QUOTE_TABLE +
                          " where contract=%(contract)s " + cond + " order by date;";
        py::object df = m.attr("pd").attr("read_sql")(sql, conn, "params"_a = py::dict("contract"_a = parts.first));
        value_to_float(df);
        return df;
    });
}

// Routing of ServiceTavicMysql: one colon (ASCII or full-width) is a quotation.
py::object route(py::object self, py::object param) {
    py::object id = param.attr("morvik_id").attr("replace")("：", ":").attr("replace")(" ", "");
    bool quotation = py::len(id.attr("split")(":")) == 2;
    return self.attr(quotation ? "_repo_tavic_quo" : "_repo_tavic");
}

py::object http(py::object url, py::object post_data, py::object headers, py::module_ m, py::module_ util) {
    // One time-out setting for every platform request of the package.
    return platform_request(m.attr("requests"), m.attr("json"), url, post_data, headers, util.attr("TIMEOUT"));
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

// Payload rows as a frame with float `value` and calendar-date `date`.
py::object payload_frame(py::module_ m, py::object payload, bool relabel) {
    py::object pd = m.attr("pd");
    py::object df = pd.attr("DataFrame")(payload);
    if (relabel) {
        py::list labels;
        labels.append("date");
        labels.append("value");
        df.attr("columns") = labels;
    }
    value_to_float(df);
    set_item(df, "date", pd.attr("to_datetime")(df["date"]).attr("dt").attr("date"));
    return df;
}

py::object http_post(py::object self, py::module_ m, const char *path, py::object body) {
    py::object url = m.attr("urljoin")(self.attr("_url_prefix"), path);
    return m.attr("http")(url, body, self.attr("_headers"));
}

}  // namespace

VX_MODULE(tavic, m) {
    m.attr("re") = import("re");
    m.attr("datetime") = import("datetime");
    m.attr("pd") = import("pandas");
    m.attr("Optional") = import_from("typing", "Optional");
    m.attr("parse") = import_from("dateutil.parser", "parse");
    // The records keep the 1.x model interface: pydantic 2 (and 1.10.17 on)
    // ships it as pydantic.v1.
    py::module_ pydantic;
    try {
        pydantic = import("pydantic.v1");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        pydantic = import("pydantic");
    }
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("validator") = pydantic.attr("validator");
    py::module_ util = import("vexo_data_api.util");
    m.attr("urljoin") = util.attr("urljoin");

    // ------------------------------------------------------------ validation
    def_function(
        m, "validator_morvik_id",
        [m](py::object v) -> py::object {
            py::object s = v.attr("strip")();
            s = s.attr("replace")("：", ":").attr("replace")("，", ",").attr("replace")(" ", "");
            if (py::len(s.attr("split")(",")) > 1) raise_plain(concat("not support morvik_id ", s));
            py::list parts = s.attr("split")(":");
            if (py::len(parts) == 2) {
                py::object field = parts[1];
                if (!is_quote_field(field)) raise_plain(concat("quo not supprt field ", field));
                return s;
            }
            if (!m.attr("re").attr("match")("^ID[0-9]{6}$", s).is_none()) return s;
            raise_plain(concat("not support morvikid ", s));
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

    py::object validator = m.attr("validator");
    // Each validator is its own function and looks the module function up at
    // every call, so rebinding it on the module takes effect.
    auto field_validator = [&](const char *field, const char *func, const char *name, const char *qualname) {
        py::cpp_function impl([m, func](py::object, py::object v) { return m.attr(func)(v); });
        return validator(field, "pre"_a = true, "always"_a = true)(
            native_function(impl, MODULE, name, qualname, {"cls", "v"}));
    };
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object base_model = m.attr("BaseModel");
    py::object date_t = m.attr("datetime").attr("date");
    py::object optional_date = m.attr("Optional")[date_t];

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
                  {"start_date", py::none()},
                  {"end_date", py::none()},
                  {"set_morvik_id",
                   field_validator("morvik_id", "validator_morvik_id", "set_morvik_id", "ParamTavicdata.set_morvik_id")},
                  {"set_start_date", field_validator("start_date", "validator_date", "set_start_date", "ParamTavicdata.set_start_date")},
                  {"set_end_date", field_validator("end_date", "validator_date", "set_end_date", "ParamTavicdata.set_end_date")}});

    def_function(
        m, "_se_condition",
        [](py::object start_date, py::object end_date) { return py::str(se_condition(start_date, end_date)); },
        py::arg("start_date"), py::arg("end_date"),
        "Date condition of a data query: inclusive bounds for the dates given (datetime.date or None).");

    // ---------------------------------------------------------- repositories
    py::object repo = define_class(m, "RepoTavic", {}, {}, "Repository interface of the data service.");
    for (const char *op : {"get_data", "get_data_detail", "get_info"})
        def_method(repo, op, [](py::object, py::object) { raise_bare_exception(); }, py::arg("param"));

    py::object repo_mysql = define_class(m, "RepoTavicMysql", {repo}, {},
                                         "Economic-database indicators from MySQL, located through tavic_info.");
    def_method(repo_mysql, "__init__", [](py::object self, py::object database) { self.attr("_database") = database; },
               py::arg("database"));
    def_method(
        repo_mysql, "_find_morvikid_db_tb_info",
        [](py::object self, py::object morvik_id) {
            check_str(morvik_id, "morvik_id");
            return in_conn_scope(self.attr("_database"), [&](py::object conn) {
                py::object df = self.attr("_database").attr("safe_read_sql")(
                    "select data_dbname,data_tbname from tavic_info where morvik_id=%(morvik_id)s;",
                    py::dict("morvik_id"_a = morvik_id), conn);
                if (py::len(df) != 1) raise_plain(concat("can not find morvikid=", morvik_id));
                py::object row = df.attr("iloc")[py::int_(0)];
                py::object db = row["data_dbname"];
                py::object tb = row["data_tbname"];
                return py::object(py::make_tuple(db, tb));
            });
        },
        py::arg("morvik_id"));
    def_method(
        repo_mysql, "get_data",
        [](py::object self, py::object param) {
            return indicator_rows(self, param, "select date, value from ", " order by date;");
        },
        py::arg("param"));
    def_method(
        repo_mysql, "get_data_detail",
        [](py::object self, py::object param) {
            return indicator_rows(self, param, "select date, value, serial, create_dt from ",
                                  " order by date desc;");
        },
        py::arg("param"));
    def_method(
        repo_mysql, "get_info",
        [](py::object self, py::object param) {
            py::object database = self.attr("_database");
            return expect_dict(in_conn_scope(database, [&](py::object conn) {
                py::object df = database.attr("safe_read_sql")(
                    "select morvik_id, name, unit, freq, data_source from tavic_info where morvik_id=%(morvik_id)s;",
                    py::dict("morvik_id"_a = param.attr("morvik_id")), conn);
                return py::object(df.attr("iloc")[py::int_(0)].attr("to_dict")());
            }));
        },
        py::arg("param"));

    py::object repo_quo = define_class(m, "RepoTavicQuoMysql", {repo}, {},
                                       "Futures day quotations from MySQL.");
    def_method(repo_quo, "__init__", [](py::object self, py::object database) { self.attr("_database") = database; },
               py::arg("database"));
    def_method(repo_quo, "get_data", [m](py::object self, py::object param) { return quotation_rows(self, param, m, false); },
               py::arg("param"));
    def_method(repo_quo, "get_data_detail",
               [m](py::object self, py::object param) { return quotation_rows(self, param, m, true); },
               py::arg("param"));
    def_method(
        repo_quo, "get_info",
        [](py::object, py::object param) {
            py::object id = param.attr("morvik_id");
            return py::dict("morvik_id"_a = id, "name"_a = id, "unit"_a = "", "freq"_a = "",
                            "data_source"_a = "Talvessa期货");
        },
        py::arg("param"));

    // -------------------------------------------------------------- services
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
    });
    m.attr("json") = import("json");

    def_function(
        m, "http",
        [m, util](py::object url, py::object post_data, py::object headers) {
            return http(url, post_data, headers, m, util);
        },
        py::arg("url"), py::arg("post_data") = py::none(), py::arg("headers") = py::none(),
        "One data interface request (POST of post_data as JSON, GET when it is None); returns the `data`\n"
        "of the reply {\"code\": 0, \"data\": ...}. A status other than 200 raises Exception(status), any\n"
        "other reply Exception(reply). The time-out is vexo_data_api.util.TIMEOUT.");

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
            py::object body = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type)(param);
            return http_post(self, m, "/dataapi/tavicinfo", body);
        },
        py::arg("param"));
    def_method(
        service_http, "get_data",
        [m](py::object self, py::object param) -> py::object {
            py::object payload = http_post(self, m, "/dataapi/tavic", series_body(param));
            if (py::len(payload) == 0) return py::list();
            bool quotation = py::len(param.attr("morvik_id").attr("split")(":")) == 2;
            return payload_frame(m, payload, quotation);
        },
        py::arg("param"));
    def_method(
        service_http, "get_data_detail",
        [m](py::object self, py::object param) -> py::object {
            py::object payload = http_post(self, m, "/dataapi/tavicdetail", series_body(param));
            if (py::len(payload) == 0) return py::list();
            py::object df = payload_frame(m, payload, false);
            return df.attr("sort_values")("date").attr("reset_index")("drop"_a = true);
        },
        py::arg("param"));
    def_method(service_http, "get_tavic_menu", [m](py::object self) {
        py::object url = m.attr("urljoin")(self.attr("_url_prefix"), "/dataapi/tavicmenu");
        return m.attr("pd").attr("DataFrame")(m.attr("http")(url, "headers"_a = self.attr("_headers")));
    });
}
