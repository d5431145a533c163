// Formula evaluator: `Sexp` walks a formula list, fetches every series through
// the configured data service and combines them with the operations of
// `Calculate`.
#include "formula/formula.hpp"

using namespace vx;

VX_MODULE(grammar, m) {
    m.attr("abc") = import("abc");
    m.attr("dateutil") = import("dateutil");
    import("dateutil.parser");
    m.attr("pd") = import("pandas");
    m.attr("Union") = import_from("typing", "Union");
    m.attr("List") = import_from("typing", "List");
    m.attr("_get_global_var") = import_from("vexo_data_api", "_get_global_var");
    m.attr("Serie") = import_from("vexo_data_api.base", "Serie");
    m.attr("get_service_tavic") = import_from("vexo_data_api._service", "get_service_tavic");
    m.attr("ParamMorvikid") = import_from("vexo_data_api._service.tavic", "ParamMorvikid");
    m.attr("ParamTavicdata") = import_from("vexo_data_api._service.tavic", "ParamTavicdata");
    m.attr("Tool") = import_from("vexo_data_api.util", "Tool");
    m.attr("grammar_to_list") = import_from("vexo_data_api._mychart.brevlo", "grammar_to_list");

    // Module names are looked up at call time, as module globals are.
    const formula::Ops ops{m, "Calculate"};
    py::object calculate = define_class(m, "Calculate", {}, {}, "The operations of the formula language.");

    def_static(
        calculate, "serie",
        [ops](py::object morvik_id, py::object option) {
            check_str(morvik_id, "morvik_id");
            check_dict(option, "option");
            return formula::fetch_guard([&] {
                auto [start, end] = formula::option_dates(ops, option);
                py::object config = ops.name("_get_global_var")();
                py::object entry = ops.name("get_service_tavic")();
                formula::require_fetch_stack(entry);
                std::optional<py::object> service = formula::build_service(entry, config);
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
                    formula::note_mysql_url(e, entry);
                    throw;
                }
                py::object serie = call_kw(ops.name("Serie"), py::make_tuple(frame), info);
                return formula::with_node_options(ops, serie, option);
            });
        },
        py::arg("morvik_id"), py::arg("option"), "Fetch one series through the configured data service.");
    formula::def_parse(calculate, "vexo_data_api._mychart.grammar", "Calculate.parse");
    formula::def_arithmetic(calculate, ops);
    formula::def_resample_shift(calculate, ops);
    formula::def_ma(calculate, ops);

    py::object sexp = define_class(
        m, "Sexp", {},
        {{"_SUPPORT_OP", formula::support_table(calculate, {"SERIE", "RESAMPLE", "SHIFT", "MA", "+", "-", "*", "/"})}},
        "Sexp(grammar): evaluate a formula at once; get_result() gives the record.");
    formula::def_walk(sexp, ops, false);
}
