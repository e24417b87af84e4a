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
    // Each result keeps its call's host until it is converted (Host::workers).
    m.def(
        "replace_sint",
        [](ibp_module::IndexArgument s, RowList ibps) {
            const auto host = python_host();
            return RowList{host, ibp_core::replace_rows(s.value, std::move(ibps.rows), *host)};
        },
        "Replaces variables in the system");
    m.def(
        "gauss_fwd_elim",
        [](BlockList blocked_ibps, bool verbose) {
            const auto host = python_host();
            return PivotRowList{
                host, ibp_core::forward(ibp_core::join_blocks(std::move(blocked_ibps.blocks)),
                                        verbose, *host)};
        },
        "Forward elimination of Gauss", py::arg("blocked_ibps"), py::arg("verbose") = true);
    m.def(
        "gauss_bwd_elim",
        [](PivotRowList fwd_ibps, bool verbose) {
            fwd_ibps.host = python_host();
            ibp_core::backward(fwd_ibps.rows, verbose, *fwd_ibps.host);
            return fwd_ibps;
        },
        "Back substitution of Gauss", py::arg("fwd_ibps"), py::arg("verbose") = true);
    m.def(
        "solve_ibps",
        [](RowList ibps, bool verbose) {
            const auto host = python_host();
            return PivotRowList{host, ibp_core::solve_rows(std::move(ibps.rows), verbose, *host)};
        },
        "Performs the entire process of solving IBP equations", py::arg("ibps"),
        py::arg("verbose") = true);
}
