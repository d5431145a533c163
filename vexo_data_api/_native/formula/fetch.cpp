// The SERIE operation: the evaluator's fetch of a series through the
// configured data service, and the dry run's placeholder series.
#include "formula/formula.hpp"
#include "formula/nesting.hpp"
#include "formula/notes.hpp"
#include "seams/cpython_frames.hpp"

#include <optional>

namespace vx::formula {

namespace {

const char MYSQL_OPTION[] =
    "the \"mysql\" entry's option names its database object: "
    "{\"database\": MysqlDatabase(\"mysql+pymysql://user:password@host:3306/db\")} "
    "(from vexo_data_api._service import MysqlDatabase)";
const char MYSQL_URL[] =
    "the \"mysql\" entry's database is a database object, not its URL text: wrap the URL, "
    "{\"database\": MysqlDatabase(url)} (from vexo_data_api._service import MysqlDatabase)";

// Builds the data service that the entry names, "http" or "mysql"; nothing
// for any other name.
std::optional<py::object> build_service(py::handle entry, py::handle config) {
    if (py::object(entry["name"]).equal(py::str("http"))) {
        py::object cls = entry["class_obj"];
        py::object url = config["url"], headers = config["headers"];
        return cls("url_prefix"_a = url, "headers"_a = headers);
    }
    if (py::object(entry["name"]).equal(py::str("mysql"))) {
        py::object cls = entry["class_obj"];
        py::object option = entry["option"], database;
        try {
            database = option["database"];
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyError)) add_note(e.value(), py::str(MYSQL_OPTION));
            throw;
        }
        return cls(database);
    }
    return std::nullopt;
}

// The fix on the AttributeError of a "mysql" entry whose database is the URL
// text itself (a text has no with_conn).
void note_mysql_url(py::error_already_set &e, py::handle entry) {
    if (!e.matches(PyExc_AttributeError) || !py::object(entry["name"]).equal(py::str("mysql"))) return;
    py::object option = entry["option"];
    if (!PyDict_Check(option.ptr()) || !PyUnicode_Check(py::object(option.attr("get")("database")).ptr())) return;
    if (getattr_or(e.value(), "name", py::none()).equal(py::str("with_conn"))) add_note(e.value(), py::str(MYSQL_URL));
}

// RecursionError unless this thread has the C stack that a series fetch
// through the entry's data service takes, its failure printed included. It
// passes through fetch_guard unchanged.
void require_fetch_stack(py::handle entry) {
    const bool first_request = py::object(entry["name"]).equal(py::str("http")) &&
                               !contains(import("sys").attr("modules"), py::str("requests"));
    require_stack(first_request ? seams::cpython::FIRST_REQUEST : seams::cpython::FETCH,
                  "too little stack left in this thread to fetch a series");
}

// `fn` under the series guard: an Exception from it is printed with its
// traceback and replaced by Exception(FETCH_FAILED).
py::object fetch_guard(const std::function<py::object()> &fn) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        print_and_raise(e, PyExc_Exception, FETCH_FAILED);
    }
}

// A SERIE node's series under the node's options: `name` and `unit` set
// first, then the class's adjust_with_option.
py::object with_node_options(const Ops &ops, py::object serie, py::object option) {
    if (option.contains("name")) serie.attr("name") = option["name"];
    if (option.contains("unit")) serie.attr("unit") = option["unit"];
    return ops.sibling("adjust_with_option")(serie, option);
}

}  // namespace

py::object fetch_serie(const Ops &ops, py::object morvik_id, py::object option) {
    return fetch_guard([&] {
        auto [start, end] = option_dates(ops, option);
        py::object config = ops.name("_get_global_var")();
        py::object entry = ops.name("get_service_tavic")();
        require_fetch_stack(entry);
        std::optional<py::object> service = build_service(entry, config);
        py::object data_param =
            ops.name("ParamTavicdata")("morvik_id"_a = morvik_id, "start_date"_a = start, "end_date"_a = end);
        py::object info_param = ops.name("ParamMorvikid")("morvik_id"_a = morvik_id);
        if (!service)
            raise_plain(py::str("unknown data service name {!r}: expected 'http' or 'mysql'").format(entry["name"]));
        py::object frame, info;
        try {
            frame = service->attr("get_data")(data_param);
            info = service->attr("get_info")(info_param);
        } catch (py::error_already_set &e) {
            note_mysql_url(e, entry);
            throw;
        }
        py::object serie = call_kw(ops.name("Serie"), py::make_tuple(frame), info);
        try {
            serie = with_node_options(ops, serie, option);
        } catch (py::error_already_set &e) {
            if (is_exception(e)) note_rowless_fetch(e.value(), ops, morvik_id, start, end, frame, option, entry);
            throw;
        }
        mark_empty_fetch(serie, morvik_id, start, end, frame, option, entry);
        return serie;
    });
}

py::object placeholder_serie(const Ops &ops, py::object, py::object option) {
    return fetch_guard([&] {
        option_dates(ops, option);  // parsed so that bad date text fails; not used
        py::object config = ops.name("_get_global_var")();
        build_service(config["service_tavic"], config);  // built, never called
        py::object date = ops.name("datetime").attr("date");
        py::list rows = list_of(py::dict("date"_a = date(2022, 7, 1), "value"_a = 1.1),
                                py::dict("date"_a = date(2023, 2, 1), "value"_a = 1.2));
        py::object frame = ops.name("pd").attr("DataFrame")(rows);
        py::object serie =
            call_kw(ops.name("Serie"), py::make_tuple(frame), py::dict("morvik_id"_a = "mock", "name"_a = "mock"));
        return with_node_options(ops, serie, option);
    });
}

}  // namespace vx::formula
