// The solve: forward elimination, then back substitution, with the
// progress reports that open each.
#include <utility>
#include <vector>

#include "ibp/core.h"

namespace ibp_core {

std::vector<PivotRow> solve_rows(std::vector<Row> rows, bool verbose, const Host& host) {
    // Empty equations are left out.
    BlockedRows blocks = sort_into_blocks(std::move(rows));
    if (verbose) {
        report(host, Progress::Phase::forward, Progress::Step::begins, 0,
               static_cast<long long>(blocks.blocks.size()));
    }
    std::vector<PivotRow> pivots = forward(std::move(blocks), verbose, host);
    if (verbose) {
        report(host, Progress::Phase::back, Progress::Step::begins, 0,
               static_cast<long long>(pivots.size()));
    }
    backward(pivots, verbose, host);
    return pivots;
}

}  // namespace ibp_core
