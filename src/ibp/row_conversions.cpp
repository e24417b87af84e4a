// Rows from and to the equations of the public interface, a row's value
// (settle) and its terms by index (find_term).
#include <algorithm>

#include "ibp/core.h"
#include "poly/short_poly_ops.h"

namespace ibp_core {

// The equation runs by ascending index and a row by descending index, so it is walked backwards:
// indices 2, 5, 9 become the terms 9, 5, 2.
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
    // What is left holds moved-from coefficients, so it is emptied rather than left looking like
    // an equation.
    eq.clear();
    return row;
}

Ibp to_ibp(Row&& row) {
    // Checked before the coefficients are moved out: the row must already be settled and
    // normalised, since nothing here does either.
    check_leaving(row);
    Ibp eq;
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        // Walking the row backwards gives ascending indices, so each new key belongs at the end
        // and the hint is right.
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

namespace {

// Every element of from converted, in order; from is left empty.
template <typename To, typename From, typename Convert>
std::vector<To> convert_each(std::vector<From>&& from, Convert&& convert) {
    std::vector<To> result;
    result.reserve(from.size());
    for (From& x : from) {
        result.push_back(convert(std::move(x)));
    }
    from.clear();
    return result;
}

// The same for (key, value) pairs: the keys stay, the values are converted.
template <typename To, typename From, typename Convert>
std::vector<To> convert_values(std::vector<From>&& from, Convert&& convert) {
    return convert_each<To>(std::move(from),
                            [&](From&& x) { return To(x.first, convert(std::move(x.second))); });
}

}  // namespace

std::vector<Row> to_rows(IbpSystem&& ibps) {
    return convert_each<Row>(std::move(ibps), [](Ibp&& eq) { return to_row(std::move(eq)); });
}

IbpSystem to_ibps(std::vector<Row>&& rows) {
    return convert_each<Ibp>(std::move(rows), [](Row&& row) { return to_ibp(std::move(row)); });
}

std::vector<RowBlock> to_row_blocks(std::vector<IbpBlock>&& blocks) {
    return convert_values<RowBlock>(std::move(blocks),
                                    [](IbpSystem&& eqs) { return to_rows(std::move(eqs)); });
}

std::vector<IbpBlock> to_ibp_blocks(std::vector<RowBlock>&& blocks) {
    return convert_values<IbpBlock>(
        std::move(blocks), [](std::vector<Row>&& rows) { return to_ibps(std::move(rows)); });
}

std::vector<PivotRow> to_pivot_rows(std::vector<PivotIbp>&& pivots) {
    return convert_values<PivotRow>(std::move(pivots),
                                    [](Ibp&& eq) { return to_row(std::move(eq)); });
}

std::vector<PivotIbp> to_pivot_ibps(std::vector<PivotRow>&& rows) {
    return convert_values<PivotIbp>(std::move(rows),
                                    [](Row&& row) { return to_ibp(std::move(row)); });
}

void settle(Row& row) {
    // Clearing the mark along with the signs makes a second call do nothing; pending is left as it
    // is, for a sign change does not divide out a common factor.
    if (row.negated) {
        for (Term& t : row) {
            short_poly::neg(t.second.poly, t.second.poly);
        }
        row.negated = false;
    }
}

std::size_t find_term(const Row& row, int k) {
    // A binary search, so it relies on the strictly descending order. In a row 9, 5, 2 index 5
    // gives position 1; for index 4 the search stops at 2, the comparison fails and the size, 3,
    // comes back. An empty row gives 0, also its size.
    const auto it = std::lower_bound(row.begin(), row.end(), k,
                                     [](const Term& t, int key) { return precedes(t.first, key); });
    return it != row.end() && it->first == k ? static_cast<std::size_t>(it - row.begin())
                                             : row.size();
}

}  // namespace ibp_core
