// Entry point of the ibp_solver extension module.
#include "module/bindings.h"
#include "module/host.h"
#include "poly/memory.h"

PYBIND11_MODULE(ibp_solver, m) {
    m.doc() = "Symbolic IBP solver";
    ibp_module::note_main_thread();
    memory::choose_heap(ibp_module::heap_kind());
    memory::install();
    // What the core's numbers and rows live on (ibpkit.heap()).
    m.attr("_heap") = memory::heap_description();
    bind_flint_poly(m);
    bind_ibp(m);
}
