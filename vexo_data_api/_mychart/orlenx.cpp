// Formula dry run: walks a formula as the evaluator does, on placeholder
// series, and lists the indicator identifiers it uses. The configured data
// service is built for every series node but never called.
#include "formula/operations.hpp"

using namespace vx;

namespace {

// A sample formula for the script run below; its SERIE nodes are what the dry run records as
// identifiers.
const char *const EXAMPLE = R"((UNVAR
    (- (SERIE cu_index:close (start_date 20180101))
       (+ (* 1.65 (/(SERIE ID001473) 0.92))
          (* 0.5(/(SERIE ID026017) 0.93))
          1050)
       (name "热卷加工利润")
       (unit "吨")))
)";

}  // namespace

VX_MODULE(orlenx, m) {
    // Bound as module attributes: the operations and the walk look these names up in the module
    // when they run, not when it is built.
    m.attr("abc") = import("abc");
    m.attr("datetime") = import("datetime");
    m.attr("dateutil") = import("dateutil");
    import("dateutil.parser");
    m.attr("pd") = import("pandas");
    m.attr("Union") = import_from("typing", "Union");
    m.attr("List") = import_from("typing", "List");
    m.attr("_get_global_var") = import_from("vexo_data_api", "_get_global_var");
    m.attr("Serie") = import_from("vexo_data_api.base", "Serie");
    m.attr("Tool") = import_from("vexo_data_api.util", "Tool");
    m.attr("grammar_to_list") = import_from("vexo_data_api._mychart.brevlo", "grammar_to_list");
    m.attr("ParamMorvikid") = import_from("vexo_data_api._service.tavic", "ParamMorvikid");
    m.attr("ParamTavicdata") = import_from("vexo_data_api._service.tavic", "ParamTavicdata");

    // The same builders as the evaluator's, with Walk::dry_run instead of evaluate, so both
    // modules share one table of operations.
    py::object calculate = formula::define_operations(
        m, "CalculateMock", formula::Walk::dry_run, "The formula operations on placeholder series: nothing is fetched.");
    py::object sexp = define_class(
        m, "SexpMock", {}, {{"_SUPPORT_OP", formula::support_table(calculate, formula::Walk::dry_run)}},
        "SexpMock(grammar): walk a formula without fetching; get_used_id_lst() lists the identifiers used.");
    // The final true selects the dry-run walk; the evaluator passes false here.
    formula::def_walk(sexp, formula::Ops{m, "CalculateMock"}, true);
    // Hands back the list object itself, so a caller that changes it changes the one the object
    // keeps.
    def_method(sexp, "get_used_id_lst", [](py::object self) { return self.attr("_used_id_lst"); },
               "The identifiers of the SERIE nodes, in evaluation order, repeats included.");

    // Only when the module is executed as a script.
    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        m.attr("grammar") = py::str(EXAMPLE);
        // Constructing SexpMock walks the formula at once.
        m.attr("obj") = sexp(m.attr("grammar"));
        py::print(m.attr("obj").attr("get_result")());
        py::print(m.attr("obj").attr("_used_id_lst"));
    }
}
