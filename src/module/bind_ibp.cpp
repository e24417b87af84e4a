#include <pybind11/stl.h>

#include "ibp/ibp.h"
#include "module/bindings.h"
#include "module/host.h"
#include "module/row_casters.h"

namespace py = pybind11;
using ibp_module::BlockList;
using ibp_module::PivotRowList;
using ibp_module::python_host;
using ibp_module::RowList;

void bind_ibp(py::module_& m) {
    m.def(
        "ibps_to_blocks",
        [](RowList ibps) { return BlockList{ibp_core::group_rows(std::move(ibps.rows))}; },
        "Groups IBP equations");
    m.def(
        "replace_sint",
        [](ibp_module::IndexArgument s, RowList ibps) {
            return RowList{ibp_core::replace_rows(s.value, std::move(ibps.rows), python_host())};
        },
        "Replaces variables in the system");
    m.def(
        "gauss_fwd_elim",
        [](BlockList blocked_ibps, bool verbose) {
            return PivotRowList{ibp_core::forward(
                ibp_core::join_blocks(std::move(blocked_ibps.blocks)), verbose, python_host())};
        },
        "Forward elimination of Gauss", py::arg("blocked_ibps"), py::arg("verbose") = true);
    m.def(
        "gauss_bwd_elim",
        [](PivotRowList fwd_ibps, bool verbose) {
            ibp_core::backward(fwd_ibps.rows, verbose, python_host());
            return fwd_ibps;
        },
        "Back substitution of Gauss", py::arg("fwd_ibps"), py::arg("verbose") = true);
    m.def(
        "solve_ibps",
        [](RowList ibps, bool verbose) {
            return PivotRowList{ibp_core::solve_rows(std::move(ibps.rows), verbose, python_host())};
        },
        "Performs the entire process of solving IBP equations", py::arg("ibps"),
        py::arg("verbose") = true);
}
