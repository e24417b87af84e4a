/*
 * Offers the solver's row operations to Python as functions that take their rows by value, move
 * them into the core and return the result. The stages can be run one by one, the blocks of
 * ibps_to_blocks going to gauss_fwd_elim and its pivot rows to gauss_bwd_elim, or in one call by
 * solve_ibps or _solve. Apart from the grouping, each call gets its own host from python_host,
 * passes it to the core and stores it in the result.
 */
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
            // The list came with the host of an earlier call, which is replaced by this call's
            // before backward works on the rows in place.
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
    // ibpkit.solve's reduction: solve_ibps with its progress as numbers for
    // a Python function and its threads as an argument, neither read from
    // the environment (unless threads is None).
    m.def(
        "_solve",
        [](RowList ibps, py::handle progress, py::handle threads) {
            // Checked before any work starts, so a wrong argument raises TypeError at once instead
            // of failing in the middle of a reduction.
            if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0) {
                throw py::type_error("progress: expected None or a function (phase, done, total)");
            }
            const auto host = python_host(progress, ibp_module::thread_count(threads));
            // The verbose flag is on exactly when a progress function was given.
            return PivotRowList{
                host, ibp_core::solve_rows(std::move(ibps.rows), !progress.is_none(), *host)};
        },
        "solve_ibps(ibps, verbose=False), with progress(phase, done, total) called as the work "
        "goes on (phase 'forward' or 'back') and the given threads (None: IBP_SOLVER_THREADS)",
        py::arg("ibps"), py::kw_only(), py::arg("progress") = py::none(),
        py::arg("threads") = py::none());
}
