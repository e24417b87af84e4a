// Rows from and to the equations of the public interface, a row's value
// (settle) and its terms by index (find_term).
#include <algorithm>

#include "ibp/core.h"
#include "poly/short_poly_ops.h"

namespace ibp_core {

Row to_row(const Ibp& eq) {
    Row row;
    row.reserve(eq.size());
    for (auto it = eq.rbegin(); it != eq.rend(); ++it) {
        row.emplace_back(it->first, it->second);
    }
    return row;
}

Row to_row(Ibp&& eq) {
    Row row;
    row.reserve(eq.size());
    for (auto it = eq.rbegin(); it != eq.rend(); ++it) {
        row.emplace_back(it->first, std::move(it->second));
    }
    eq.clear();
    return row;
}

Ibp to_ibp(Row&& row) {
    check_leaving(row);
    Ibp eq;
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        eq.emplace_hint(eq.end(), it->first, std::move(it->second));
    }
    row.clear();
    return eq;
}

std::vector<RowBlock> to_row_blocks(std::vector<IbpBlock>&& blocks) {
    std::vector<RowBlock> result;
    result.reserve(blocks.size());
    for (auto& [key, eqs] : blocks) {
        std::vector<Row> rows;
        rows.reserve(eqs.size());
        for (Ibp& eq : eqs) {
            rows.push_back(to_row(std::move(eq)));
        }
        result.emplace_back(key, std::move(rows));
    }
    blocks.clear();
    return result;
}

std::vector<PivotRow> to_pivot_rows(std::vector<PivotIbp>&& pivots) {
    std::vector<PivotRow> result;
    result.reserve(pivots.size());
    for (auto& [pivot, eq] : pivots) {
        result.emplace_back(pivot, to_row(std::move(eq)));
    }
    pivots.clear();
    return result;
}

void settle(Row& row) {
    if (row.negated) {
        for (Term& t : row) {
            short_poly::neg(t.second.poly, t.second.poly);
        }
        row.negated = false;
    }
}

std::size_t find_term(const Row& row, int k) {
    const auto it = std::lower_bound(row.begin(), row.end(), k,
                                     [](const Term& t, int key) { return precedes(t.first, key); });
    return it != row.end() && it->first == k ? static_cast<std::size_t>(it - row.begin())
                                             : row.size();
}

}  // namespace ibp_core
