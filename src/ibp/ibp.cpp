// The C++ interface over std::map based equations: thin adapters that
// convert once and run the row functions the Python module runs.
#include "ibp/ibp.h"

#include <utility>

#include "ibp/core.h"

using namespace ibp_core;

namespace {

std::vector<Row> rows_of(const IbpSystem& ibps) {
    std::vector<Row> rows;
    rows.reserve(ibps.size());
    for (const Ibp& eq : ibps) {
        rows.push_back(to_row(eq));
    }
    return rows;
}

std::vector<PivotIbp> to_pivot_ibps(std::vector<PivotRow>&& rows) {
    std::vector<PivotIbp> result;
    result.reserve(rows.size());
    for (auto& [pivot, row] : rows) {
        result.emplace_back(pivot, to_ibp(std::move(row)));
    }
    rows.clear();
    return result;
}

}  // namespace

std::vector<IbpBlock> ibps_to_blocks(const IbpSystem& ibps) {
    std::vector<RowBlock> blocks = group_rows(rows_of(ibps));
    std::vector<IbpBlock> result;
    result.reserve(blocks.size());
    for (auto& [key, rows] : blocks) {
        IbpSystem eqs;
        eqs.reserve(rows.size());
        for (Row& row : rows) {
            eqs.push_back(to_ibp(std::move(row)));
        }
        result.emplace_back(key, std::move(eqs));
    }
    return result;
}

IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check) {
    std::vector<Row> reduced = replace_rows(s, rows_of(ibps), Host{check, {}});
    IbpSystem result;
    result.reserve(reduced.size());
    for (Row& row : reduced) {
        result.push_back(to_ibp(std::move(row)));
    }
    return result;
}

std::vector<PivotIbp> gauss_fwd_elim(std::vector<IbpBlock> blocked_ibps, bool verbose,
                                     const InterruptCheck& check) {
    return to_pivot_ibps(
        forward(join_blocks(to_row_blocks(std::move(blocked_ibps))), verbose, Host{check, {}}));
}

std::vector<PivotIbp> gauss_bwd_elim(std::vector<PivotIbp> fwd_ibps, bool verbose,
                                     const InterruptCheck& check) {
    std::vector<PivotRow> rows = to_pivot_rows(std::move(fwd_ibps));
    backward(rows, verbose, Host{check, {}});
    return to_pivot_ibps(std::move(rows));
}

std::vector<PivotIbp> solve_ibps(const IbpSystem& ibps, bool verbose, const InterruptCheck& check) {
    return to_pivot_ibps(solve_rows(rows_of(ibps), verbose, Host{check, {}}));
}
