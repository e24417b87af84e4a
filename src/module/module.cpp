// Entry point of the ibp_solver extension module.
#include <string>

#include "module/bindings.h"
#include "module/host.h"
#include "poly/allocator.h"

PYBIND11_MODULE(ibp_solver, m) {
    m.doc() = "Symbolic IBP solver";
    ibp_module::note_main_thread();
    heap::choose(ibp_module::heap_kind());
    allocator::install();
    // What the core's numbers and rows live on (ibpkit.preload.heap()).
    m.attr("_heap") = heap::numbers_on_heap() ? std::string(heap::name())
                                              : std::string(heap::name()) +
                                                    " (rows; FLINT's and GMP's numbers on malloc)";
    bind_flint_poly(m);
    bind_ibp(m);
}
