#include <algorithm>
#include <functional>

#include "ibp/core.h"

std::vector<IbpBlock> ibps_to_blocks(const IbpSystem& ibps) {
    // Descending key order: the block of the largest leading integral first.
    std::map<int, IbpSystem, std::greater<int>> grouped;
    for (const Ibp& eq : ibps) {
        if (eq.empty()) {
            continue;
        }
        grouped[eq.begin()->first].push_back(eq);
    }
    std::vector<IbpBlock> blocks;
    blocks.reserve(grouped.size());
    for (auto& [key, eqs] : grouped) {
        blocks.emplace_back(key, std::move(eqs));
    }
    return blocks;
}

namespace ibp_core {

std::vector<RowBlock> group_rows(std::vector<Row>&& rows) {
    // (leading index, position) of every non-empty row; a stable sort on the
    // index, largest first, keeps rows of one block in their given order.
    std::vector<std::pair<int, std::size_t>> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].empty()) {
            order.emplace_back(rows[i].front().first, i);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<RowBlock> blocks;
    for (const auto& [key, pos] : order) {
        if (blocks.empty() || blocks.back().first != key) {
            blocks.emplace_back(key, std::vector<Row>());
        }
        blocks.back().second.push_back(std::move(rows[pos]));
    }
    rows.clear();
    return blocks;
}

}  // namespace ibp_core
