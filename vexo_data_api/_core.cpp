// The owner of the process's state: every other module of the package takes it from here at import.
#include "toolkit/toolkit.hpp"

VX_MODULE(_core, m) {
    m.doc() = "The process's state, owned once: the registry every module of vexo_data_api reaches it through.";
    vx::state::publish(m);
}
