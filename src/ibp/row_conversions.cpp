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

std::vector<Row> to_rows(const IbpSystem& ibps) {
    std::vector<Row> rows;
    rows.reserve(ibps.size());
    for (const Ibp& eq : ibps) {
        rows.push_back(to_row(eq));
    }
    return rows;
}

std::vector<Row> to_rows(IbpSystem&& ibps) {
    std::vector<Row> rows;
    rows.reserve(ibps.size());
    for (Ibp& eq : ibps) {
        rows.push_back(to_row(std::move(eq)));
    }
    ibps.clear();
    return rows;
}

IbpSystem to_ibps(std::vector<Row>&& rows) {
    IbpSystem ibps;
    ibps.reserve(rows.size());
    for (Row& row : rows) {
        ibps.push_back(to_ibp(std::move(row)));
    }
    rows.clear();
    return ibps;
}

std::vector<RowBlock> to_row_blocks(std::vector<IbpBlock>&& blocks) {
    std::vector<RowBlock> result;
    result.reserve(blocks.size());
    for (auto& [key, eqs] : blocks) {
        result.emplace_back(key, to_rows(std::move(eqs)));
    }
    blocks.clear();
    return result;
}

std::vector<IbpBlock> to_ibp_blocks(std::vector<RowBlock>&& blocks) {
    std::vector<IbpBlock> result;
    result.reserve(blocks.size());
    for (auto& [key, rows] : blocks) {
        result.emplace_back(key, to_ibps(std::move(rows)));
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

std::vector<PivotIbp> to_pivot_ibps(std::vector<PivotRow>&& rows) {
    std::vector<PivotIbp> result;
    result.reserve(rows.size());
    for (auto& [pivot, row] : rows) {
        result.emplace_back(pivot, to_ibp(std::move(row)));
    }
    rows.clear();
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
