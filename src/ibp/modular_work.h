// What the computations modulo a prime share: the integrals numbered in
// index order, sparse vectors of residues and the accumulator that reduces
// one, and interrupt checks counted in steps of work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ibp/ibp.h"
#include "ibp/modular_check.h"

namespace ibp_core::modular {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// How many steps (terms read, or entries changed) go between two interrupt
// checks: a few milliseconds of work.
constexpr std::size_t check_period = std::size_t{1} << 20;

class Checks {
public:
    explicit Checks(const InterruptCheck& check) : check_(check) {}
    // Counts steps; every check_period of them, the check.
    void operator()(std::size_t steps = 1) {
        done_ += steps;
        if (done_ >= check_period) {
            done_ = 0;
            if (check_) {
                check_();
            }
        }
    }

private:
    const InterruptCheck& check_;
    std::size_t done_ = 0;
};

// Numbers 0, 1, ... for the integrals of some equations, in ascending order
// of index (a smaller number is a smaller index): in a table when the
// indices lie in a range not much wider than the terms, in a hash map
// otherwise.
class IntegralIds {
public:
    explicit IntegralIds(std::initializer_list<const ModularEquations*> systems) {
        std::size_t terms = 0;
        long long lo = std::numeric_limits<long long>::max();
        long long hi = std::numeric_limits<long long>::min();
        for (const ModularEquations* e : systems) {
            terms += e->terms();
            for (std::size_t t = 0; t < e->terms(); ++t) {
                lo = std::min<long long>(lo, e->integral(t));
                hi = std::max<long long>(hi, e->integral(t));
            }
        }
        if (terms == 0) {
            return;
        }
        if (hi - lo < static_cast<long long>(4 * terms + 1024)) {
            low_ = lo;
            table_.assign(static_cast<std::size_t>(hi - lo + 1), none);
            for (const ModularEquations* e : systems) {
                for (std::size_t t = 0; t < e->terms(); ++t) {
                    table_[static_cast<std::size_t>(e->integral(t) - low_)] = 0;
                }
            }
            for (std::size_t k = 0; k < table_.size(); ++k) {
                if (table_[k] != none) {
                    table_[k] = static_cast<std::uint32_t>(indices_.size());
                    indices_.push_back(static_cast<int>(low_ + static_cast<long long>(k)));
                }
            }
            return;
        }
        indices_.reserve(terms);
        for (const ModularEquations* e : systems) {
            for (std::size_t t = 0; t < e->terms(); ++t) {
                indices_.push_back(e->integral(t));
            }
        }
        std::sort(indices_.begin(), indices_.end());
        indices_.erase(std::unique(indices_.begin(), indices_.end()), indices_.end());
        map_.reserve(indices_.size());
        for (std::size_t k = 0; k < indices_.size(); ++k) {
            map_.emplace(indices_[k], static_cast<std::uint32_t>(k));
        }
    }

    std::size_t size() const { return indices_.size(); }
    // The number of an integral of the equations.
    std::uint32_t id(int integral) const {
        if (!table_.empty()) {
            return table_[static_cast<std::size_t>(integral - low_)];
        }
        return map_.find(integral)->second;
    }
    // The number of an integral, none if the equations do not hold it.
    std::uint32_t find(int integral) const {
        if (!table_.empty()) {
            const long long k = static_cast<long long>(integral) - low_;
            return k < 0 || k >= static_cast<long long>(table_.size())
                       ? none
                       : table_[static_cast<std::size_t>(k)];
        }
        const auto it = map_.find(integral);
        return it == map_.end() ? none : it->second;
    }
    int integral(std::uint32_t id) const { return indices_[id]; }

private:
    long long low_ = 0;
    std::vector<std::uint32_t> table_;
    std::unordered_map<int, std::uint32_t> map_;
    std::vector<int> indices_;
};

// An entry of a sparse vector: (column, value).
struct Entry {
    std::uint32_t column;
    std::uint64_t value;
};

// A sparse vector being reduced: its values by column, dense, and the
// columns it holds, taken smallest first (a min-heap of them).
class Accumulator {
public:
    explicit Accumulator(std::size_t columns) : values_(columns, 0), held_(columns, 0) {}

    // value = value + v at column c.
    void add(const PrimeField& f, std::uint32_t c, std::uint64_t v) {
        values_[c] = f.add(values_[c], v);
        if (held_[c] == 0) {
            held_[c] = 1;
            heap_.push_back(c);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
        }
    }
    bool empty() const { return heap_.empty(); }
    // The smallest column held and its value, taken out.
    std::pair<std::uint32_t, std::uint64_t> take() {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        const std::uint32_t c = heap_.back();
        heap_.pop_back();
        held_[c] = 0;
        const std::uint64_t v = values_[c];
        values_[c] = 0;
        return {c, v};
    }
    // Appends what is left, times factor, to out by ascending column (the
    // zeros left out), and clears.
    void drain(const PrimeField& f, std::uint64_t factor, std::vector<Entry>& out) {
        std::sort(heap_.begin(), heap_.end());
        for (const std::uint32_t c : heap_) {
            if (values_[c] != 0) {
                out.push_back({c, f.mul(values_[c], factor)});
            }
        }
        clear();
    }
    void clear() {
        for (const std::uint32_t c : heap_) {
            values_[c] = 0;
            held_[c] = 0;
        }
        heap_.clear();
    }

private:
    std::vector<std::uint64_t> values_;
    std::vector<unsigned char> held_;
    std::vector<std::uint32_t> heap_;
};

}  // namespace ibp_core::modular
