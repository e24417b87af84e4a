// Memory requested ahead of the equations a pass of forward elimination
// reduces.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "ibp/row.h"

namespace ibp_core {

// The equations a pass reduces were mostly last touched long ago, and
// reading one means following pointers: the row itself, its terms, then each
// coefficient's digits.  A pass lists the equations it will reduce, in order,
// and while one is reduced the memory of the next ones is requested ahead, in
// steps so that no request waits for another: the row three ahead, the terms
// of the row two ahead and coefficients of the next row, each of which was
// requested in the step before.  A block's pivot, listed before its
// equations, is read whole, so all its coefficients are requested (a block
// of two reads it once).  Of any other equation only the leading coefficient
// is (the factor q of the elimination, read first): most eliminations are
// formed in the equation itself and read only the coefficients the pivot
// shares, so requesting all of them would mostly fetch memory that is not
// read, and on large systems the memory bus is what the passes wait for.
class Lookahead {
public:
    void clear() {
        queue_.clear();
        next_ = 0;
    }
    void add(const Row& row, bool pivot) { queue_.push_back({&row, pivot}); }
    // Called before each listed equation is reduced (or found not to hold
    // the key), in the order of the list.
    void advance() {
        const std::size_t n = next_++;
        if (n == 0) {
            for (std::size_t k = 0; k < 3 && k < queue_.size(); ++k) {
                __builtin_prefetch(queue_[k].first);
            }
            if (queue_.size() > 1) {
                terms(*queue_[1].first);
            }
        }
        if (n + 3 < queue_.size()) {
            __builtin_prefetch(queue_[n + 3].first);
        }
        if (n + 2 < queue_.size()) {
            terms(*queue_[n + 2].first);
        }
        if (n + 1 < queue_.size()) {
            const auto [row, pivot] = queue_[n + 1];
            if (pivot) {
                coefficients(*row);
            } else {
                lead_coefficient(*row);
            }
        }
    }

private:
    static void terms(const Row& row) {
        const char* p = reinterpret_cast<const char*>(row.data());
        const char* const end = reinterpret_cast<const char*>(row.data() + row.size());
        for (; p < end; p += 64) {
            __builtin_prefetch(p);
        }
    }
    static void coefficients(const Row& row) {
        for (const Term& t : row) {
            __builtin_prefetch(t.second.poly->coeffs);
        }
    }
    static void lead_coefficient(const Row& row) {
        if (!row.empty()) {
            __builtin_prefetch(row.back().second.poly->coeffs);
        }
    }

    std::vector<std::pair<const Row*, bool>> queue_;
    std::size_t next_ = 0;
};

}  // namespace ibp_core
