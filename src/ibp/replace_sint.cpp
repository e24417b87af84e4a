#include "ibp/core.h"

namespace ibp_core {

std::vector<Row> replace_rows(int s, std::vector<Row> rows, const Host& host) {
    std::vector<Row> result;
    if (rows.size() < 2) {
        return result;
    }
    result.reserve(rows.size() - 1);
    const Row& pivot = rows.front();
    ScratchLease lease;
    EliminationChecks elimination_check(host.check);
    for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
        elimination_check();
        if (find_term(*row, s) == row->size() ||
            eliminate(*row, s, pivot, lease.scratch) == Outcome::combined) {
            settle(*row);
            result.push_back(std::move(*row));
        }
    }
    return result;
}

}  // namespace ibp_core

IbpSystem replace_sint(int s, const IbpSystem& ibps) { return replace_sint(s, ibps, {}); }

IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check) {
    using namespace ibp_core;
    std::vector<Row> rows;
    rows.reserve(ibps.size());
    for (const Ibp& eq : ibps) {
        rows.push_back(to_row(eq));
    }
    std::vector<Row> reduced = replace_rows(s, std::move(rows), Host{check, {}});
    IbpSystem result;
    result.reserve(reduced.size());
    for (Row& row : reduced) {
        result.push_back(to_ibp(std::move(row)));
    }
    return result;
}
