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
    // The most threads a call may be given (ibpkit checks its arguments against it).
    m.attr("_max_threads") = ibp_module::max_threads;
    bind_flint_poly(m);
    bind_ibp(m);
    bind_seeding(m);
    bind_check(m);
}
