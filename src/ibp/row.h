// Rows: the core's form of an equation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "poly/flint_poly.h"
#include "poly/invariant.h"
#include "poly/memory.h"

namespace ibp_core {

using ibp_poly::FlintPoly;

using Term = std::pair<int, FlintPoly>;
// Keys of up to four coefficients of a row whose gcd is proven to be a
// constant (proven; none known when size is 0).  The gcd of all the
// coefficients is then a constant too, and stays one while those
// coefficients change only by constant factors.  Keys that are not proven
// are a hint: coefficients that brought the gcd down in an earlier proof,
// which the next proof takes first.
struct CoprimeKeys {
    unsigned char size = 0;
    bool proven = false;
    int keys[4] = {};
};
// One equation: terms in strictly descending index order.  Inside a
// reduction an equation may be kept as its negative (negated: its value is
// minus its terms), which spares negating every coefficient when only the
// sign changes; settle() turns it back into its value before it leaves.
struct Row : std::vector<Term, memory::Storage<Term>> {
    using std::vector<Term, memory::Storage<Term>>::vector;
    bool negated = false;
    // Combined since it was last divided by the gcd of its coefficients.
    bool pending = false;
    CoprimeKeys coprime;
};
// Negates the terms of a negated row and clears the mark.
void settle(Row& row);

// Whether index a comes before index b in a row.
inline bool precedes(int a, int b) { return a > b; }
// Whether the row's terms are in strictly descending index order, as every
// row's must be.
inline bool in_row_order(const Row& row) {
    return std::adjacent_find(row.begin(), row.end(), [](const Term& a, const Term& b) {
               return !precedes(a.first, b.first);
           }) == row.end();
}
// What every row handed back to a caller is (checked where rows are
// converted for the caller): settled, normalised, in descending order.
inline void check_leaving(const Row& row) {
    IBP_ASSERT(!row.negated && !row.pending, "a row leaves settled and normalised");
    IBP_ASSERT(in_row_order(row), "a row leaves with its terms in descending index order");
    static_cast<void>(row);
}
// The leading index of a non-empty row: its smallest, the last term.
inline int lead_index(const Row& row) { return row.back().first; }

// Position of index k in the row, or row.size() when the row has no term k.
std::size_t find_term(const Row& row, int k);

}  // namespace ibp_core
