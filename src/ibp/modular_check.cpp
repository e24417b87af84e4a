#include "ibp/modular_check.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <flint/ulong_extras.h>

#include "ibp/modular_work.h"

namespace ibp_core {

PrimeField::PrimeField(std::uint64_t p) : mod_{} {
    if (p < 3 || p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        n_is_prime(p) == 0) {
        throw std::invalid_argument("the modulus must be a prime from 3 to 2**63 - 1, not " +
                                    std::to_string(p));
    }
    nmod_init(&mod_, p);
}

std::uint64_t PrimeField::residue(std::int64_t v) const {
    if (v >= 0) {
        return static_cast<std::uint64_t>(v) % mod_.n;
    }
    // -v as an unsigned number, which holds it even for the smallest v.
    const std::uint64_t r = (0 - static_cast<std::uint64_t>(v)) % mod_.n;
    return r == 0 ? 0 : mod_.n - r;
}

std::uint64_t PrimeField::evaluate(const std::uint64_t* coefficients, std::size_t n,
                                   std::uint64_t x) const {
    std::uint64_t v = 0;
    while (n > 0) {
        v = nmod_add(nmod_mul(v, x, mod_), coefficients[--n], mod_);
    }
    return v;
}

ModularEquations::ModularEquations(const PrimeField& field, std::uint64_t point)
    : field_(field), point_(point) {
    if (point >= field.prime()) {
        throw std::invalid_argument("the point must be below the prime");
    }
}

void ModularEquations::add_term(int integral, const std::uint64_t* coefficients, std::size_t n,
                                bool exactly_zero) {
    if (starts_.empty()) {
        throw std::logic_error("ModularEquations: a term before the first equation");
    }
    integrals_.push_back(integral);
    values_.push_back(field_.evaluate(coefficients, n, point_));
    exactly_zero_.push_back(exactly_zero ? 1 : 0);
}

namespace {

using modular::Accumulator;
using modular::Checks;
using modular::Entry;
using modular::IntegralIds;
using modular::none;

// The exact checks of the rows' form; the value of each pivot's coefficient
// in leads.  verdict reduction when they pass.
ReductionCheck check_form(const ModularRows& rows, std::vector<std::uint64_t>& leads) {
    ReductionCheck out;
    const ModularEquations& eqs = rows.equations;
    std::unordered_map<int, std::size_t> row_of_pivot;
    row_of_pivot.reserve(rows.pivots.size());
    leads.assign(rows.pivots.size(), 0);
    for (std::size_t n = 0; n < rows.pivots.size(); ++n) {
        const int pivot = rows.pivots[n];
        const auto [it, added] = row_of_pivot.emplace(pivot, n);
        if (!added) {
            out.verdict = ReductionCheck::Verdict::same_pivot;
            out.other_row = it->second;
            out.row = n;
            out.pivot = pivot;
            return out;
        }
        bool held = false;
        for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
            if (eqs.integral(t) == pivot) {
                held = !eqs.exactly_zero(t);
                leads[n] = eqs.value(t);
                break;
            }
        }
        if (!held) {
            out.verdict = ReductionCheck::Verdict::pivot_missing;
            out.row = n;
            out.pivot = pivot;
            return out;
        }
    }
    for (std::size_t n = 0; n < rows.pivots.size(); ++n) {
        for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
            const int k = eqs.integral(t);
            if (k == rows.pivots[n] || eqs.exactly_zero(t)) {
                continue;
            }
            const auto it = row_of_pivot.find(k);
            if (it != row_of_pivot.end()) {
                out.verdict = ReductionCheck::Verdict::not_reduced;
                out.row = n;
                out.pivot = rows.pivots[n];
                out.integral = k;
                out.other_row = it->second;
                return out;
            }
        }
    }
    return out;
}

// Each pivot as the combination of the other integrals its row gives:
// pivot = sum of value * integral over the entries (integral ids).
struct Substitution {
    std::vector<std::uint32_t> row_of;  // by integral id: its row, none if not a pivot
    std::vector<std::size_t> starts;    // by row: its first entry, and one past the last
    std::vector<Entry> entries;

    const Entry* begin(std::uint32_t row) const { return entries.data() + starts[row]; }
    const Entry* end(std::uint32_t row) const { return entries.data() + starts[row + 1]; }
};

Substitution substitution_of(const ModularRows& rows, const std::vector<std::uint64_t>& leads,
                             const IntegralIds& ids, Checks& checks) {
    const ModularEquations& eqs = rows.equations;
    const PrimeField& f = eqs.field();
    Substitution s;
    s.row_of.assign(ids.size(), none);
    s.starts.reserve(rows.pivots.size() + 1);
    s.entries.reserve(eqs.terms());
    for (std::size_t n = 0; n < rows.pivots.size(); ++n) {
        s.row_of[ids.id(rows.pivots[n])] = static_cast<std::uint32_t>(n);
        s.starts.push_back(s.entries.size());
        const std::uint64_t minus_inverse = f.negate(f.inverse(leads[n]));
        for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
            if (eqs.integral(t) != rows.pivots[n] && eqs.value(t) != 0) {
                s.entries.push_back({ids.id(eqs.integral(t)), f.mul(eqs.value(t), minus_inverse)});
            }
        }
        checks(eqs.first(n + 1) - eqs.first(n));
    }
    s.starts.push_back(s.entries.size());
    return s;
}

// Whether the weighted sum of the equations, reduced by the substitution,
// vanishes.
bool weighted_sum_vanishes(const ModularEquations& eqs, std::uint64_t weight,
                           const IntegralIds& ids, const Substitution& s, Checks& checks) {
    const PrimeField& f = eqs.field();
    std::vector<std::uint64_t> total(ids.size(), 0);
    std::uint64_t lambda = 1;
    for (std::size_t n = 0; n < eqs.size(); ++n) {
        for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
            std::uint64_t& v = total[ids.id(eqs.integral(t))];
            v = f.add(v, f.mul(lambda, eqs.value(t)));
        }
        lambda = f.mul(lambda, weight);
        checks(eqs.first(n + 1) - eqs.first(n));
    }
    std::vector<std::uint64_t> left(ids.size(), 0);
    for (std::uint32_t k = 0; k < ids.size(); ++k) {
        const std::uint32_t row = s.row_of[k];
        if (row == none) {
            left[k] = f.add(left[k], total[k]);
        } else if (total[k] != 0) {
            for (const Entry* e = s.begin(row); e != s.end(row); ++e) {
                left[e->column] = f.add(left[e->column], f.mul(total[k], e->value));
            }
            checks(static_cast<std::size_t>(s.end(row) - s.begin(row)));
        }
    }
    return std::all_of(left.begin(), left.end(), [](std::uint64_t v) { return v == 0; });
}

// The first equation that does not vanish with its pivots replaced, and the
// first integral (in the order its terms and their rows' terms come) left
// over.
ReductionCheck lost_equation(const ModularEquations& eqs, const IntegralIds& ids,
                             const Substitution& s, Checks& checks) {
    const PrimeField& f = eqs.field();
    std::vector<std::uint64_t> left(ids.size(), 0);
    std::vector<unsigned char> touched(ids.size(), 0);
    std::vector<std::uint32_t> order;
    const auto add = [&](std::uint32_t k, std::uint64_t v) {
        if (touched[k] == 0) {
            touched[k] = 1;
            order.push_back(k);
        }
        left[k] = f.add(left[k], v);
    };
    for (std::size_t n = 0; n < eqs.size(); ++n) {
        for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
            const std::uint32_t k = ids.id(eqs.integral(t));
            const std::uint32_t row = s.row_of[k];
            if (row == none) {
                add(k, eqs.value(t));
            } else {
                for (const Entry* e = s.begin(row); e != s.end(row); ++e) {
                    add(e->column, f.mul(eqs.value(t), e->value));
                }
            }
        }
        // All of them vanish, or the search ends here: left is zero again.
        for (const std::uint32_t k : order) {
            if (left[k] != 0) {
                ReductionCheck out;
                out.verdict = ReductionCheck::Verdict::equation_lost;
                out.equation = n;
                out.integral = ids.integral(k);
                return out;
            }
            touched[k] = 0;
        }
        checks(order.size() + eqs.first(n + 1) - eqs.first(n));
        order.clear();
    }
    // The weighted sum of residuals that all vanish vanishes.
    throw std::logic_error("the weighted sum of the equations failed, and no equation does");
}

// The equations on the pivot columns: column c is the c-th pivot in
// ascending order; each equation's non-zero values there, by ascending column.
struct PivotMatrix {
    std::vector<int> pivots;          // by column
    std::vector<std::size_t> starts;  // by equation: its first entry, and one past the last
    std::vector<Entry> entries;

    PivotMatrix(const ModularEquations& eqs, const ModularRows& rows, const IntegralIds& ids,
                Checks& checks) {
        const std::size_t r = rows.pivots.size();
        std::vector<std::pair<int, std::uint32_t>> by_pivot;
        by_pivot.reserve(r);
        for (const int pivot : rows.pivots) {
            by_pivot.emplace_back(pivot, ids.id(pivot));
        }
        std::sort(by_pivot.begin(), by_pivot.end());
        pivots.reserve(r);
        std::vector<std::uint32_t> column_of(ids.size(), none);
        for (std::uint32_t c = 0; c < r; ++c) {
            pivots.push_back(by_pivot[c].first);
            column_of[by_pivot[c].second] = c;
        }
        starts.reserve(eqs.size() + 1);
        for (std::size_t n = 0; n < eqs.size(); ++n) {
            starts.push_back(entries.size());
            for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
                const std::uint32_t c = column_of[ids.id(eqs.integral(t))];
                if (c != none && eqs.value(t) != 0) {
                    entries.push_back({c, eqs.value(t)});
                }
            }
            std::sort(entries.begin() + static_cast<std::ptrdiff_t>(starts.back()), entries.end(),
                      [](const Entry& a, const Entry& b) { return a.column < b.column; });
            checks(eqs.first(n + 1) - eqs.first(n));
        }
        starts.push_back(entries.size());
    }

    std::size_t columns() const { return pivots.size(); }
    std::size_t equations() const { return starts.size() - 1; }
    const Entry* begin(std::size_t n) const { return entries.data() + starts[n]; }
    const Entry* end(std::size_t n) const { return entries.data() + starts[n + 1]; }
};

// The pivots that no combination of the equations leads with, the smallest
// pivot leading: the columns an echelon form of the matrix does not lead
// with, which do not depend on how it is reached.  Every equation whose
// leading pivot is new is an echelon row as it is; each of the others is
// reduced only while it may still lead with a pivot not yet reached: an
// elimination changes only columns past its pivot, so one whose lead is
// past every such pivot can reach none, and columns past the last of them
// are left out.  Those that hold such a pivot go first, by descending lead
// (the shortest eliminations first), the others after them; the
// elimination stops once every pivot is reached.
class EchelonLeads {
public:
    EchelonLeads(const PivotMatrix& a, const PrimeField& f, Checks& checks)
        : a_(a), f_(f), checks_(checks), accumulator_(a.columns()) {
        const std::size_t r = a.columns();
        basis_.resize(r);
        reached_.assign(r, 0);
        unreached_ = r;
    }

    // The pivots that no combination of the equations leads with, ascending;
    // nothing when the reductions take more than budget steps.
    std::optional<std::vector<int>> unreached(std::size_t budget) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> others;  // (lead, equation)
        for (std::size_t n = 0; n < a_.equations(); ++n) {
            if (a_.begin(n) == a_.end(n)) {
                continue;
            }
            const Entry* e = a_.begin(n);
            if (reached_[e->column] == 0) {
                const std::uint64_t inverse = f_.inverse(e->value);
                std::vector<Entry>& row = basis_[e->column];
                row.reserve(static_cast<std::size_t>(a_.end(n) - e - 1));
                for (const Entry* x = e + 1; x != a_.end(n); ++x) {
                    row.push_back({x->column, f_.mul(x->value, inverse)});
                }
                reach(e->column);
            } else {
                others.emplace_back(e->column, static_cast<std::uint32_t>(n));
            }
        }
        if (unreached_ > 0) {
            std::stable_sort(others.begin(), others.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            const auto holds_unreached = [&](std::uint32_t n) {
                for (const Entry* x = a_.begin(n); x != a_.end(n); ++x) {
                    if (reached_[x->column] == 0) {
                        return true;
                    }
                }
                return false;
            };
            std::stable_partition(others.begin(), others.end(),
                                  [&](const auto& o) { return holds_unreached(o.second); });
            std::size_t top = basis_.size();
            for (const auto& [lead, n] : others) {
                while (top > 0 && reached_[top - 1] != 0) {
                    --top;
                }
                if (top == 0) {
                    break;
                }
                if (lead < top) {  // top - 1 is the last pivot not reached
                    steps_ += reduce(n, static_cast<std::uint32_t>(top - 1));
                    if (steps_ > budget) {
                        return std::nullopt;
                    }
                }
            }
        }
        std::vector<int> out;
        for (std::size_t c = 0; c < basis_.size() && out.size() < unreached_; ++c) {
            if (reached_[c] == 0) {
                out.push_back(a_.pivots[c]);
            }
        }
        return out;
    }

private:
    void reach(std::uint32_t column) {
        reached_[column] = 1;
        --unreached_;
    }

    // Reduces equation n on the columns up to top, until it leads with a
    // pivot not reached (a new echelon row) or vanishes there; the steps it
    // took.
    std::size_t reduce(std::uint32_t n, std::uint32_t top) {
        for (const Entry* x = a_.begin(n); x != a_.end(n) && x->column <= top; ++x) {
            accumulator_.add(f_, x->column, x->value);
        }
        std::size_t steps = 0;
        while (!accumulator_.empty()) {
            const auto [c, v] = accumulator_.take();
            if (v == 0) {
                continue;
            }
            if (reached_[c] == 0) {
                // A new echelon row: what is left, its lead scaled to 1.
                accumulator_.drain(f_, f_.inverse(v), basis_[c]);
                reach(c);
                break;
            }
            const std::uint64_t minus_v = f_.negate(v);
            for (const Entry& e : basis_[c]) {
                if (e.column > top) {
                    break;
                }
                accumulator_.add(f_, e.column, f_.mul(minus_v, e.value));
            }
            steps += basis_[c].size() + 1;
        }
        accumulator_.clear();
        checks_(steps + 1);
        return steps + 1;
    }

    const PivotMatrix& a_;
    const PrimeField& f_;
    Checks& checks_;
    std::size_t steps_ = 0;
    std::vector<std::vector<Entry>> basis_;  // by column: the echelon row leading there
    std::vector<unsigned char> reached_;
    std::size_t unreached_ = 0;
    Accumulator accumulator_;
};

// The steps the echelon form may take before the rank is decided otherwise:
// many times what equations of a reduction need.
std::size_t echelon_budget(const PivotMatrix& a) {
    return 32 * a.entries.size() + (std::size_t{1} << 20);
}

// Whether the matrix has full column rank: a sparse elimination in
// Markowitz's manner, which may take the pivots in any order.  The column
// that the fewest rows hold goes next, with the shortest of them as its
// pivot row: a column held by one row, or a row of one entry, is eliminated
// without filling any row, and most are.  A column that no row holds any
// more ends it: the rank is short.
class FullRank {
public:
    FullRank(const PivotMatrix& a, const PrimeField& f, Checks& checks)
        : f_(f),
          checks_(checks),
          rows_(a.equations()),
          live_(a.equations(), 1),
          count_(a.columns(), 0),
          holders_(a.columns()),
          done_(a.columns(), 0),
          place_(a.columns(), 0),
          seen_(a.equations(), 0) {
        for (std::size_t n = 0; n < a.equations(); ++n) {
            rows_[n].assign(a.begin(n), a.end(n));
            for (const Entry& e : rows_[n]) {
                ++count_[e.column];
                holders_[e.column].push_back(static_cast<std::uint32_t>(n));
            }
        }
        for (std::uint32_t c = 0; c < a.columns(); ++c) {
            queue(c);
        }
    }

    bool decide() {
        for (std::size_t rank = 0; rank < count_.size(); ++rank) {
            std::uint32_t c = 0;
            do {
                // Every change of a count queues the column anew.
                if (queue_.empty()) {
                    throw std::logic_error("a column left out of the queue");
                }
                std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
                c = queue_.back().second;
                const std::uint32_t count = queue_.back().first;
                queue_.pop_back();
                if (done_[c] == 0 && count == count_[c]) {
                    break;
                }
            } while (true);
            if (count_[c] == 0 || !eliminate(c)) {
                return false;
            }
        }
        return true;
    }

private:
    using Row = std::vector<Entry>;

    void queue(std::uint32_t c) {
        queue_.emplace_back(count_[c], c);
        std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    }

    static Entry* find(Row& row, std::uint32_t c) {
        for (Entry& e : row) {
            if (e.column == c) {
                return &e;
            }
        }
        return nullptr;
    }

    // Eliminates column c with the shortest row that holds it; false when
    // none does.
    bool eliminate(std::uint32_t c) {
        std::vector<std::uint32_t>& holders = holders_[c];
        std::size_t kept = 0;
        std::uint32_t pivot = none;
        for (const std::uint32_t n : holders) {
            // A row that lost the column and took it again is listed twice.
            if (live_[n] != 0 && seen_[n] != c + 1 && find(rows_[n], c) != nullptr) {
                seen_[n] = c + 1;
                holders[kept++] = n;
                if (pivot == none || rows_[n].size() < rows_[pivot].size()) {
                    pivot = n;
                }
            }
        }
        holders.resize(kept);
        if (pivot == none) {
            return false;
        }
        done_[c] = 1;
        live_[pivot] = 0;
        const Row& p = rows_[pivot];
        for (const Entry& e : p) {
            if (e.column != c) {
                --count_[e.column];
                queue(e.column);
            }
        }
        const std::uint64_t minus_inverse = f_.negate(f_.inverse(find(rows_[pivot], c)->value));
        std::size_t steps = holders.size();
        for (const std::uint32_t n : holders) {
            if (n != pivot) {
                steps += subtract(rows_[n], n, p, c, minus_inverse);
            }
        }
        holders = std::vector<std::uint32_t>();
        rows_[pivot] = Row();
        checks_(steps);
        return true;
    }

    // row -= (its value at c / the pivot row's) * the pivot row, which
    // takes column c out of it; the entries that vanish go too.  The steps
    // it took.
    std::size_t subtract(Row& row, std::uint32_t n, const Row& p, std::uint32_t c,
                         std::uint64_t minus_inverse) {
        const std::uint64_t factor = f_.mul(find(row, c)->value, minus_inverse);
        for (std::size_t i = 0; i < row.size(); ++i) {
            place_[row[i].column] = static_cast<std::uint32_t>(i + 1);
        }
        for (const Entry& e : p) {
            const std::uint64_t change = f_.mul(factor, e.value);
            const std::uint32_t at = place_[e.column];
            if (at != 0) {
                row[at - 1].value = f_.add(row[at - 1].value, change);
            } else {
                row.push_back({e.column, change});
                ++count_[e.column];
                holders_[e.column].push_back(n);
                queue(e.column);
            }
        }
        std::size_t kept = 0;
        for (const Entry& e : row) {
            place_[e.column] = 0;
            if (e.value != 0) {
                row[kept++] = e;
            } else if (e.column != c) {
                --count_[e.column];
                queue(e.column);
            }
        }
        row.resize(kept);
        if (kept == 0) {
            live_[n] = 0;
        }
        return row.size() + p.size();
    }

    const PrimeField& f_;
    Checks& checks_;
    std::vector<Row> rows_;
    std::vector<unsigned char> live_;                  // by row: not yet a pivot row, nor zero
    std::vector<std::uint32_t> count_;                 // by column: the live rows that hold it
    std::vector<std::vector<std::uint32_t>> holders_;  // by column: rows that held it
    std::vector<unsigned char> done_;                  // by column: eliminated
    std::vector<std::uint32_t> place_;  // by column: 1 + its place in the row being changed
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queue_;  // (count, column), a heap
    std::vector<std::uint32_t> seen_;  // by row: 1 + the last column it was found holding
};

}  // namespace

ReductionCheck check_reduction(const ModularEquations& equations, const ModularRows& rows,
                               std::uint64_t weight, const InterruptCheck& check) {
    const PrimeField& f = equations.field();
    const ModularEquations& row_eqs = rows.equations;
    if (row_eqs.field().prime() != f.prime() || row_eqs.point() != equations.point()) {
        throw std::invalid_argument("the equations and the rows are evaluated at different points");
    }
    if (rows.pivots.size() != row_eqs.size()) {
        throw std::invalid_argument("the rows have " + std::to_string(row_eqs.size()) +
                                    " equations and " + std::to_string(rows.pivots.size()) +
                                    " pivots");
    }
    if (weight == 0 || weight >= f.prime()) {
        throw std::invalid_argument("the weight must be from 1 to the prime - 1");
    }
    std::vector<std::uint64_t> leads;
    ReductionCheck out = check_form(rows, leads);
    if (out.verdict != ReductionCheck::Verdict::reduction) {
        return out;
    }
    if (std::find(leads.begin(), leads.end(), 0) != leads.end()) {
        out.verdict = ReductionCheck::Verdict::pivot_vanishes;
        return out;
    }
    Checks checks(check);
    const IntegralIds ids({&equations, &row_eqs});
    const Substitution s = substitution_of(rows, leads, ids, checks);
    if (!weighted_sum_vanishes(equations, weight, ids, s, checks)) {
        return lost_equation(equations, ids, s, checks);
    }
    const PivotMatrix on_pivots(equations, rows, ids, checks);
    // The echelon form, smallest pivot first, suits equations ordered as a
    // reduction takes them, but some (one equation that holds many pivots)
    // make every reduction run down a long chain of rows: past a budget of
    // steps, the rank is decided in Markowitz's manner, and the echelon form
    // is finished only to name the pivots of a short rank.
    std::optional<std::vector<int>> unreached =
        EchelonLeads(on_pivots, f, checks).unreached(echelon_budget(on_pivots));
    if (!unreached) {
        if (FullRank(on_pivots, f, checks).decide()) {
            return out;
        }
        unreached = EchelonLeads(on_pivots, f, checks).unreached(SIZE_MAX);
        if (unreached->empty()) {
            throw std::logic_error("two eliminations found different ranks");
        }
    }
    if (!unreached->empty()) {
        out.verdict = ReductionCheck::Verdict::rows_unreached;
        out.unreached = std::move(*unreached);
    }
    return out;
}

}  // namespace ibp_core
