// Research-platform client: the chart centre (/graphcenter2/, chart_centre.hpp)
// and the dashboard service (/officetemplate/, dashboards.hpp), over the
// requests they share (client_calls.hpp).
//
// `_get_global_var`, `urljoin`, `http`, `uuid` and `json` are module
// attributes looked up at every call, so that rebinding one on the module
// changes what the next call uses. The configuration's headers carry the
// platform token: nothing here puts them into a message or a repr.
#include "client_calls.hpp"
#include "chart_centre.hpp"
#include "dashboards.hpp"

using namespace vx;

namespace {

const char *const MODULE_DOC = R"doc(研究平台客户端：图表中心与看板。

图表中心和看板中的条目由 类型（个人/公共）+ 用户 + path（目录路径）+ name 唯一确定；
本模块只操作当前用户的个人条目（kind 为 "person"）。条目保存后用平台分配的 bussiness_id 定位。

用法一：用自己的 pyplot 代码绘图，把当前图转成 base64 文本，上传到图表中心。
上传的图片之后只能由同一用户修改。

    import matplotlib.pyplot as plt
    from vexo_data_api.chart import chart_save_current_plt_to_base64_str
    from vexo_data_api.auto import graph_upload_user_define

    plt.plot([1, 2, 3], [3, 1, 2])
    base64_str = chart_save_current_plt_to_base64_str()
    graph_upload_user_define("/我的图表", "自定义图", base64_str)

用法二：在同一目录下用公式批量创建图表，每个期货指数一张。

    from vexo_data_api.auto import graph_create

    for code in ["cu_index", "al_index", "zn_index"]:
        graph_create("/期货指数", code, "(UNVAR (SERIE %s:close))" % code)

用法三：列出一个目录，删除其中的所有图表。

    from vexo_data_api.auto import graph_query, graph_delete

    for item in graph_query("/期货指数"):
        graph_delete(item["bussiness_id"])
)doc";

}  // namespace

VX_MODULE(auto, m) {
    m.attr("__doc__") = MODULE_DOC;
    m.attr("uuid") = import("uuid");
    m.attr("json") = import("json");
    m.attr("List") = import_from("typing", "List");
    m.attr("Dict") = import_from("typing", "Dict");
    m.attr("_get_global_var") = import_from("vexo_data_api", "_get_global_var");
    m.attr("urljoin") = import_from("vexo_data_api.util", "urljoin");
    m.attr("http") = import_from("vexo_data_api.util", "http");

    register_chart_centre(m);
    register_dashboard_elements(m);
    register_dashboard_operations(m);
}
