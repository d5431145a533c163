// Formula dry run: walks a formula as the evaluator does, on placeholder
// series, and lists the indicator identifiers it uses. The configured data
// service is built for every series node but never called.
#include "formula/formula.hpp"

using namespace vx;

namespace {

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

    const formula::Ops ops{m, "CalculateMock"};
    py::object calculate = define_class(m, "CalculateMock", {}, {},
                                        "The formula operations on placeholder series: nothing is fetched.");

    def_static(
        calculate, "serie",
        [ops](py::object morvik_id, py::object option) {
            check_str(morvik_id, "morvik_id");
            check_dict(option, "option");
            return formula::fetch_guard([&] {
                formula::option_dates(ops, option);  // parsed so that bad date text fails; not used
                py::object config = ops.name("_get_global_var")();
                formula::build_service(config["service_tavic"], config);  // built, never called
                py::object date = ops.name("datetime").attr("date");
                py::list rows = list_of(py::dict("date"_a = date(2022, 7, 1), "value"_a = 1.1),
                                        py::dict("date"_a = date(2023, 2, 1), "value"_a = 1.2));
                py::object frame = ops.name("pd").attr("DataFrame")(rows);
                py::object serie =
                    call_kw(ops.name("Serie"), py::make_tuple(frame), py::dict("morvik_id"_a = "mock", "name"_a = "mock"));
                return formula::with_node_options(ops, serie, option);
            });
        },
        py::arg("morvik_id"), py::arg("option"), "A placeholder series; the configured data service is built, not called.");
    formula::def_parse(calculate, "vexo_data_api._mychart.orlenx", "CalculateMock.parse");
    formula::def_arithmetic(calculate, ops);
    formula::def_resample_shift(calculate, ops);
    def_static(
        calculate, "ma",
        [](py::object data_list, py::object option) {
            check_list(data_list, "data_list");
            check_dict(option, "option", true);
            assert_that(length(data_list) == 1);
            return py::object(data_list[py::int_(0)]);
        },
        py::arg("data_list"), py::arg("option") = py::none(), "The only operand, unchanged.");

    py::object sexp = define_class(
        m, "SexpMock", {},
        {{"_SUPPORT_OP", formula::support_table(calculate, {"SERIE", "RESAMPLE", "SHIFT", "+", "-", "*", "/", "MA"})}},
        "SexpMock(grammar): walk a formula without fetching; get_used_id_lst() lists the identifiers used.");
    formula::def_walk(sexp, ops, true);
    def_method(sexp, "get_used_id_lst", [](py::object self) { return self.attr("_used_id_lst"); },
               "The identifiers of the SERIE nodes, in evaluation order, repeats included.");

    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        m.attr("grammar") = py::str(EXAMPLE);
        m.attr("obj") = sexp(m.attr("grammar"));
        py::print(m.attr("obj").attr("get_result")());
        py::print(m.attr("obj").attr("_used_id_lst"));
    }
}
