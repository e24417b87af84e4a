#include <pybind11/stl.h>

#include "ibp/ibp.h"
#include "module/bindings.h"
#include "module/row_casters.h"

namespace py = pybind11;
using ibp_module::BlockList;
using ibp_module::PivotRowList;
using ibp_module::RowList;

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
        "ibps_to_blocks", [](RowList ibps) { return BlockList{ibp_core::group_rows(std::move(ibps.rows))}; },
        "Groups IBP equations");
    m.def(
        "replace_sint",
        [](int s, RowList ibps) {
            return RowList{ibp_core::replace_rows(s, std::move(ibps.rows), check_signals)};
        },
        "Replaces variables in the system");
    m.def(
        "gauss_fwd_elim",
        [](BlockList blocked_ibps, bool verbose) {
            return PivotRowList{ibp_core::forward(ibp_core::join_blocks(std::move(blocked_ibps.blocks)), verbose,
                                                check_signals)};
        },
        "Forward elimination of Gauss", py::arg("blocked_ibps"), py::arg("verbose") = true);
    m.def(
        "gauss_bwd_elim",
        [](PivotRowList fwd_ibps, bool verbose) {
            ibp_core::backward(fwd_ibps.rows, verbose, check_signals);
            return fwd_ibps;
        },
        "Back substitution of Gauss", py::arg("fwd_ibps"), py::arg("verbose") = true);
    m.def(
        "solve_ibps",
        [](RowList ibps, bool verbose) {
            return PivotRowList{ibp_core::solve_rows(std::move(ibps.rows), verbose, check_signals)};
        },
        "Performs the entire process of solving IBP equations", py::arg("ibps"),
        py::arg("verbose") = true);
}
