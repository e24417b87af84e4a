// The blocks of the later passes of forward elimination, by key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ibp/core.h"

namespace ibp_core {

// The blocks of the later passes of forward elimination, by key.  Every
// equation there holds only indices that some equation holds when the table
// is made, so when that range is not much wider than the system has terms a
// table over the range holds the blocks, one slot per index; otherwise a
// hash map does.  An empty block is a key without equations.
class BlockTable {
public:
    explicit BlockTable(const std::vector<Row>& rows) {
        std::size_t terms = 0;
        long long lo = 0;
        long long hi = 0;
        for (const Row& row : rows) {
            if (!row.empty()) {
                // Rows are in descending index order.
                lo = terms == 0 ? row.back().first : std::min<long long>(lo, row.back().first);
                hi = terms == 0 ? row.front().first : std::max<long long>(hi, row.front().first);
                terms += row.size();
            }
        }
        if (terms != 0 && static_cast<unsigned long long>(hi - lo) <
                              tuning::dense_spread * terms + tuning::dense_slack) {
            lo_ = lo;
            dense_.resize(static_cast<std::size_t>(hi - lo + 1));
        } else {
            hashed_ = true;
            sparse_.reserve(rows.size());
        }
    }

    // The block of key, empty when it has none yet.
    std::vector<Row>& operator[](int key) {
        if (hashed_) {
            return sparse_[key];
        }
        std::vector<Row>& eqs = dense_[static_cast<std::size_t>(key - lo_)];
        if (eqs.empty()) {
            ++keys_;
        }
        return eqs;
    }

    // The first equation of every non-empty block, the largest key first.
    std::vector<PivotRow> pivots() {
        std::vector<PivotRow> result;
        if (hashed_) {
            result.reserve(sparse_.size());
            for (auto& [key, eqs] : sparse_) {
                result.emplace_back(key, std::move(eqs.front()));
            }
            std::sort(result.begin(), result.end(),
                      [](const PivotRow& a, const PivotRow& b) { return a.first > b.first; });
            return result;
        }
        result.reserve(keys_);
        for (std::size_t i = dense_.size(); i-- > 0;) {
            if (!dense_[i].empty()) {
                result.emplace_back(static_cast<int>(lo_ + static_cast<long long>(i)),
                                    std::move(dense_[i].front()));
            }
        }
        return result;
    }

private:
    bool hashed_ = false;
    long long lo_ = 0;
    std::size_t keys_ = 0;
    std::vector<std::vector<Row>> dense_;
    std::unordered_map<int, std::vector<Row>> sparse_;
};

}  // namespace ibp_core
