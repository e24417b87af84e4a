/*
 * Gathers rows with the same leading index into blocks, largest index first, and converts between
 * two layouts: one flat array of rows with a (key, end) pair per block, and a separate vector of
 * rows per key. Only small (index, position) pairs are sorted; the rows themselves are then moved
 * once into place. Empty rows are dropped by the sort, and the input vectors are left empty.
 */
#include <algorithm>
#include <functional>
#include <iterator>

#include "ibp/core.h"

namespace ibp_core {

namespace {

// (leading index, position) of every non-empty row, sorted by index, largest
// first, and by position within one index: rows of one block keep their
// given order.
std::vector<std::pair<int, std::size_t>> block_order(const std::vector<Row>& rows) {
    std::vector<std::pair<int, std::size_t>> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].empty()) {
            order.emplace_back(lead_index(rows[i]), i);
        }
    }
    // std::sort is not stable, so the position has to break ties.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    return order;
}

}  // namespace

BlockedRows sort_into_blocks(std::vector<Row>&& rows) {
    const std::vector<std::pair<int, std::size_t>> order = block_order(rows);
    std::size_t keys = 0;
    for (std::size_t n = 0; n < order.size(); ++n) {
        keys += n == 0 || order[n].first != order[n - 1].first;
    }
    BlockedRows result;
    result.rows.reserve(order.size());
    result.blocks.reserve(keys);
    for (std::size_t n = 0; n < order.size(); ++n) {
        if (n != 0 && order[n].first != order[n - 1].first) {
            // A change of index closes the block before it, with n one past its last row: leading
            // indices 7, 7, 4 give (7, 2) here and (4, 3) after the loop.
            result.blocks.emplace_back(order[n - 1].first, n);
        }
        result.rows.push_back(std::move(rows[order[n].second]));
    }
    if (!order.empty()) {
        // No change of index follows the last block, so it is closed here.
        result.blocks.emplace_back(order.back().first, order.size());
    }
    rows.clear();
    return result;
}

std::vector<RowBlock> group_rows(std::vector<Row>&& rows) {
    BlockedRows sorted = sort_into_blocks(std::move(rows));
    std::vector<RowBlock> blocks;
    blocks.reserve(sorted.blocks.size());
    Row* const rows_at = sorted.rows.data();
    std::size_t begin = 0;
    for (const auto& [key, end] : sorted.blocks) {
        blocks.emplace_back(key, std::vector<Row>(std::make_move_iterator(rows_at + begin),
                                                  std::make_move_iterator(rows_at + end)));
        // Blocks store only their ends, so each begins where the previous one ended.
        begin = end;
    }
    return blocks;
}

BlockedRows join_blocks(std::vector<RowBlock>&& blocks) {
    BlockedRows result;
    std::size_t rows = 0;
    for (const auto& block : blocks) {
        rows += block.second.size();
    }
    result.rows.reserve(rows);
    result.blocks.reserve(blocks.size());
    // Nothing is sorted here: blocks and their rows keep the order given.
    for (auto& [key, eqs] : blocks) {
        for (Row& row : eqs) {
            result.rows.push_back(std::move(row));
        }
        result.blocks.emplace_back(key, result.rows.size());
    }
    blocks.clear();
    return result;
}

}  // namespace ibp_core
