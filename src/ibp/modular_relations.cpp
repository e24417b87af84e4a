#include "ibp/modular_relations.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ibp/modular_work.h"

namespace ibp_core {

namespace {

using modular::Accumulator;
using modular::Checks;
using modular::Entry;
using modular::IntegralIds;
using modular::none;

// The equations as sparse vectors over the integral ids, entries by
// ascending column, the terms that vanish at the point left out.
struct SparseEquations {
    std::vector<std::size_t> starts;  // by equation: its first entry, and one past the last
    std::vector<Entry> entries;

    SparseEquations(const ModularEquations& eqs, const IntegralIds& ids, Checks& checks) {
        starts.reserve(eqs.size() + 1);
        entries.reserve(eqs.terms());
        for (std::size_t n = 0; n < eqs.size(); ++n) {
            starts.push_back(entries.size());
            for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
                if (eqs.value(t) != 0) {
                    entries.push_back({ids.id(eqs.integral(t)), eqs.value(t)});
                }
            }
            std::sort(entries.begin() + static_cast<std::ptrdiff_t>(starts.back()), entries.end(),
                      [](const Entry& a, const Entry& b) { return a.column < b.column; });
            checks(eqs.first(n + 1) - eqs.first(n));
        }
        starts.push_back(entries.size());
    }

    std::size_t size() const { return starts.size() - 1; }
    const Entry* begin(std::size_t n) const { return entries.data() + starts[n]; }
    const Entry* end(std::size_t n) const { return entries.data() + starts[n + 1]; }
};

// The echelon form of the equations (see the top of modular_relations.h):
// by column, the row that leads there, if any; a row's lead has
// coefficient 1 and is left out, its other entries are by ascending column.
class Echelon {
public:
    Echelon(const SparseEquations& eqs, std::size_t columns, const PrimeField& f, Checks& checks)
        : f_(f), checks_(checks), rows_(columns), held_(columns, 0), accumulator_(columns) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // (lead, equation)
        order.reserve(eqs.size());
        for (std::size_t n = 0; n < eqs.size(); ++n) {
            if (eqs.begin(n) != eqs.end(n)) {
                order.emplace_back(eqs.begin(n)->column, static_cast<std::uint32_t>(n));
            }
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& lead_and_equation : order) {
            const std::uint32_t n = lead_and_equation.second;
            add(eqs.begin(n), eqs.end(n));
        }
    }

    bool leads(std::uint32_t column) const { return held_[column] != 0; }
    const std::vector<Entry>& row(std::uint32_t column) const { return rows_[column]; }

private:
    // Reduces an equation (entries by ascending column) by the rows until it
    // leads where no row does, where it becomes the row, its lead scaled to
    // 1, or vanishes.
    void add(const Entry* begin, const Entry* end) {
        std::size_t steps = static_cast<std::size_t>(end - begin);
        if (held_[begin->column] == 0) {  // a row as it is
            const std::uint64_t inverse = f_.inverse(begin->value);
            std::vector<Entry>& row = rows_[begin->column];
            row.reserve(steps - 1);
            for (const Entry* e = begin + 1; e != end; ++e) {
                row.push_back({e->column, f_.mul(e->value, inverse)});
            }
            held_[begin->column] = 1;
            checks_(steps);
            return;
        }
        for (const Entry* x = begin; x != end; ++x) {
            accumulator_.add(f_, x->column, x->value);
        }
        while (!accumulator_.empty()) {
            const auto [c, v] = accumulator_.take();
            if (v == 0) {
                continue;
            }
            if (held_[c] == 0) {
                accumulator_.drain(f_, f_.inverse(v), rows_[c]);
                held_[c] = 1;
                break;
            }
            const std::uint64_t minus_v = f_.negate(v);
            for (const Entry& e : rows_[c]) {
                accumulator_.add(f_, e.column, f_.mul(minus_v, e.value));
            }
            steps += rows_[c].size() + 1;
        }
        accumulator_.clear();
        checks_(steps);
    }

    const PrimeField& f_;
    Checks& checks_;
    std::vector<std::vector<Entry>> rows_;  // by column: the row leading there
    std::vector<unsigned char> held_;       // by column: whether a row leads there
    Accumulator accumulator_;
};

// Back substitution on the rows that are asked for: each pivot solved in
// the masters, pivot = sum of value * master over its entries, once.
class Solutions {
public:
    Solutions(const Echelon& echelon, std::size_t columns, const PrimeField& f, Checks& checks)
        : echelon_(echelon),
          f_(f),
          checks_(checks),
          solutions_(columns),
          state_(columns, 0),
          accumulator_(columns, 0) {}

    // The solution of pivot column c.
    const std::vector<Entry>& of(std::uint32_t c) {
        if (state_[c] == solved) {
            return solutions_[c];
        }
        // Every pivot that c's row reaches through rows not solved yet;
        // each row holds columns past its pivot only, so by descending
        // column each finds those it uses solved.
        std::vector<std::uint32_t> needed{c};
        state_[c] = found;
        for (std::size_t next = 0; next < needed.size(); ++next) {
            for (const Entry& e : echelon_.row(needed[next])) {
                if (echelon_.leads(e.column) && state_[e.column] == unseen) {
                    state_[e.column] = found;
                    needed.push_back(e.column);
                }
            }
        }
        std::sort(needed.begin(), needed.end(), std::greater<>());
        for (const std::uint32_t k : needed) {
            solve(k);
        }
        return solutions_[c];
    }

private:
    enum : unsigned char { unseen, found, solved };

    // Row k reads I_k + sum of r_j I_j = 0: I_k = sum of -r_j I_j, each
    // pivot j replaced by its solution.
    void solve(std::uint32_t k) {
        touched_.clear();
        const auto add = [&](std::uint32_t m, std::uint64_t v) {
            std::uint64_t& a = accumulator_[m];
            if (a == 0) {
                touched_.push_back(m);
            }
            a = f_.add(a, v);
        };
        std::size_t steps = 1;
        for (const Entry& e : echelon_.row(k)) {
            const std::uint64_t minus_r = f_.negate(e.value);
            if (!echelon_.leads(e.column)) {
                add(e.column, minus_r);
                continue;
            }
            for (const Entry& s : solutions_[e.column]) {
                add(s.column, f_.mul(minus_r, s.value));
            }
            steps += solutions_[e.column].size();
        }
        std::sort(touched_.begin(), touched_.end());
        touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
        std::vector<Entry>& out = solutions_[k];
        for (const std::uint32_t m : touched_) {
            if (accumulator_[m] != 0) {
                out.push_back({m, accumulator_[m]});
                accumulator_[m] = 0;
            }
        }
        state_[k] = solved;
        checks_(steps);
    }

    const Echelon& echelon_;
    const PrimeField& f_;
    Checks& checks_;
    std::vector<std::vector<Entry>> solutions_;  // by pivot column
    std::vector<unsigned char> state_;           // by column
    std::vector<std::uint64_t> accumulator_;
    std::vector<std::uint32_t> touched_;
};

}  // namespace

std::vector<ModularRelation> modular_relations(const ModularEquations& equations,
                                               const std::vector<int>& targets,
                                               const InterruptCheck& should_stop) {
    const IntegralIds ids({&equations});
    std::vector<std::uint32_t> columns;
    columns.reserve(targets.size());
    for (const int target : targets) {
        const std::uint32_t c = ids.find(target);
        if (c == none) {
            throw std::invalid_argument("target " + std::to_string(target) +
                                        " is no integral of the equations");
        }
        columns.push_back(c);
    }
    const PrimeField& f = equations.field();
    Checks checks(should_stop);
    const SparseEquations sparse(equations, ids, checks);
    const Echelon echelon(sparse, ids.size(), f, checks);
    Solutions solutions(echelon, ids.size(), f, checks);
    std::vector<ModularRelation> out;
    out.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ModularRelation& relation = out.emplace_back();
        if (!echelon.leads(columns[i])) {
            relation.emplace_back(targets[i], 1);
            continue;
        }
        for (const Entry& e : solutions.of(columns[i])) {
            relation.emplace_back(ids.integral(e.column), e.value);
        }
    }
    return out;
}

}  // namespace ibp_core
