#include <pybind11/stl.h>

#include "ibp/ibp.h"
#include "module/bindings.h"

namespace py = pybind11;

namespace {

// Lets Ctrl-C (or any pending signal handler that raises) end a long
// reduction: the core calls this at safe points and unwinds on the throw.
void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

void bind_ibp(py::module_& m) {
    m.def(
        "ibps_to_blocks", [](const IbpSystem& ibps) { return ibps_to_blocks(ibps); },
        "Groups IBP equations");
    m.def(
        "replace_sint",
        [](int s, const IbpSystem& ibps) { return replace_sint(s, ibps, check_signals); },
        "Replaces variables in the system");
    m.def(
        "gauss_fwd_elim",
        [](std::vector<IbpBlock> blocked_ibps, bool verbose) {
            return gauss_fwd_elim(std::move(blocked_ibps), verbose, check_signals);
        },
        "Forward elimination of Gauss", py::arg("blocked_ibps"), py::arg("verbose") = true);
    m.def(
        "gauss_bwd_elim",
        [](std::vector<PivotIbp> fwd_ibps, bool verbose) {
            return gauss_bwd_elim(std::move(fwd_ibps), verbose, check_signals);
        },
        "Back substitution of Gauss", py::arg("fwd_ibps"), py::arg("verbose") = true);
    m.def(
        "solve_ibps",
        [](const IbpSystem& ibps, bool verbose) {
            return solve_ibps(ibps, verbose, check_signals);
        },
        "Performs the entire process of solving IBP equations", py::arg("ibps"),
        py::arg("verbose") = true);
}
