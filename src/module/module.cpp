// Entry point of the ibp_solver extension module.
#include "module/bindings.h"

PYBIND11_MODULE(ibp_solver, m) {
    m.doc() = "Symbolic IBP solver";
    bind_flint_poly(m);
    bind_ibp(m);
}
