#include <cstdio>

#include "ibp/ibp.h"

namespace {

void print_progress(const char* label, long long done, long long total) {
    std::printf("\r%s: %lld / %lld    ", label, done, total);
    std::fflush(stdout);
}

bool at_most_one_equation_each(const std::vector<IbpBlock>& blocks) {
    for (const auto& block : blocks) {
        if (block.second.size() > 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<PivotIbp> gauss_fwd_elim(std::vector<IbpBlock> blocked_ibps, bool verbose) {
    return gauss_fwd_elim(std::move(blocked_ibps), verbose, {});
}

std::vector<PivotIbp> gauss_fwd_elim(std::vector<IbpBlock> blocked_ibps, bool verbose,
                                     const InterruptCheck& check) {
    const int total = static_cast<int>(blocked_ibps.size());
    while (true) {
        IbpSystem next_pass;
        int count = 0;
        bool done = true;
        for (const auto& [key, eqs] : blocked_ibps) {
            if (check) {
                check();
            }
            if (eqs.size() <= 1) {
                if (!eqs.empty()) {
                    next_pass.push_back(eqs.front());
                }
                continue;
            }
            ++count;
            next_pass.push_back(eqs.front());
            IbpSystem reduced = replace_sint(key, eqs, check);
            for (const Ibp& eq : reduced) {
                next_pass.push_back(eq);
            }
            done = false;
        }
        if (verbose) {
            print_progress("Blocks left", count, total);
        }
        blocked_ibps = ibps_to_blocks(next_pass);
        // A pass that reduced nothing ends the loop only once every block is
        // down to one equation: caller-made blocks may put two equations with
        // the same leading integral into different blocks, and both must
        // meet in one block and be reduced together.
        if (done && at_most_one_equation_each(blocked_ibps)) {
            break;
        }
    }
    std::vector<PivotIbp> result;
    result.reserve(blocked_ibps.size());
    for (const auto& [key, eqs] : blocked_ibps) {
        result.emplace_back(key, eqs.front());
    }
    if (verbose) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return result;
}

std::vector<PivotIbp> gauss_bwd_elim(std::vector<PivotIbp> fwd_ibps, bool verbose) {
    return gauss_bwd_elim(std::move(fwd_ibps), verbose, {});
}

std::vector<PivotIbp> gauss_bwd_elim(std::vector<PivotIbp> fwd_ibps, bool verbose,
                                     const InterruptCheck& check) {
    std::vector<PivotIbp> result = fwd_ibps;
    const std::size_t n = result.size();
    for (std::size_t k = 0; k < n; ++k) {
        Ibp working = result[k].second;
        for (std::size_t i = 0; i < k; ++i) {
            if (check) {
                check();
            }
            IbpSystem pair{result[i].second, working};
            IbpSystem reduced = replace_sint(result[i].first, pair);
            if (!reduced.empty()) {
                working = reduced.front();
            }
        }
        result[k].second = working;
        if (verbose) {
            print_progress("Rows solved", static_cast<long long>(k + 1),
                           static_cast<long long>(n));
        }
    }
    return result;
}

std::vector<PivotIbp> solve_ibps(const IbpSystem& ibps, bool verbose) {
    return solve_ibps(ibps, verbose, {});
}

std::vector<PivotIbp> solve_ibps(const IbpSystem& ibps, bool verbose,
                                 const InterruptCheck& check) {
    std::vector<IbpBlock> blocks = ibps_to_blocks(ibps);
    if (verbose) {
        std::printf("Performing forward elimination on %zu blocks...\n", blocks.size());
        std::fflush(stdout);
    }
    std::vector<PivotIbp> pivots = gauss_fwd_elim(blocks, verbose, check);
    if (verbose) {
        std::printf("\nPerforming back substitution on %zu rows...\n", pivots.size());
        std::fflush(stdout);
    }
    return gauss_bwd_elim(pivots, verbose, check);
}
