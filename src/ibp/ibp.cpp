// The C++ interface over std::map based equations: thin adapters that
// convert once and run the row functions the Python module runs.
#include "ibp/ibp.h"

#include <utility>

#include "ibp/core.h"

using namespace ibp_core;

// Run in stages, ibps_to_blocks, gauss_fwd_elim and gauss_bwd_elim convert between maps and rows
// at every call, while solve_ibps converts only at its two ends.
std::vector<IbpBlock> ibps_to_blocks(const IbpSystem& ibps) {
    return to_ibp_blocks(group_rows(to_rows(ibps)));
}

IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check) {
    return to_ibps(replace_rows(s, to_rows(ibps), Host{check, {}}));
}

std::vector<PivotIbp> gauss_fwd_elim(std::vector<IbpBlock> blocked_ibps, bool verbose,
                                     const InterruptCheck& check) {
    return to_pivot_ibps(
        forward(join_blocks(to_row_blocks(std::move(blocked_ibps))), verbose, Host{check, {}}));
}

// Order matters, since a row is reduced by those before it: with pivots 7 then 3, row 3 may still
// hold integral 7, which row 7 removes.
std::vector<PivotIbp> gauss_bwd_elim(std::vector<PivotIbp> fwd_ibps, bool verbose,
                                     const InterruptCheck& check) {
    std::vector<PivotRow> rows = to_pivot_rows(std::move(fwd_ibps));
    // Works in place on the local rows, so if check throws, the partly reduced rows are dropped
    // and nothing is returned.
    backward(rows, verbose, Host{check, {}});
    return to_pivot_ibps(std::move(rows));
}

std::vector<PivotIbp> solve_ibps(const IbpSystem& ibps, bool verbose, const InterruptCheck& check) {
    return to_pivot_ibps(solve_rows(to_rows(ibps), verbose, Host{check, {}}));
}
