#include <functional>

#include "ibp/ibp.h"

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
    for (const auto& [key, eqs] : grouped) {
        blocks.emplace_back(key, eqs);
    }
    return blocks;
}
