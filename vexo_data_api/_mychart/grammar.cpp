// Formula evaluator: `Sexp` walks a formula list, fetches every series through
// the configured data service and combines them with the operations of
// `Calculate` (formula/operations.cpp: the table of operations).
#include "formula/operations.hpp"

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
    py::object calculate = formula::define_operations(m, "Calculate", formula::Walk::evaluate,
                                                      "The operations of the formula language.");
    py::object sexp = define_class(m, "Sexp", {},
                                   {{"_SUPPORT_OP", formula::support_table(calculate, formula::Walk::evaluate)}},
                                   "Sexp(grammar): evaluate a formula at once; get_result() gives the record.");
    formula::def_walk(sexp, formula::Ops{m, "Calculate"}, false);
}
