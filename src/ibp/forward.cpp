// Forward elimination: passes of block reductions, on one thread or in
// parts on several.
#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "ibp/block_table.h"
#include "ibp/core.h"
#include "ibp/lookahead.h"
#include "ibp/workers.h"

namespace ibp_core {

namespace {

using Phase = Progress::Phase;
using Step = Progress::Step;

// The interrupt check runs before every few eliminations, and in loops that
// may go on without one once every few steps (tuning.h).
constexpr std::size_t check_period = tuning::step_check_period;

}  // namespace

// Reduces one block in place: every equation after the first that holds
// the key is combined with the first, the pivot.  An equation is combined
// once per pass until it becomes a pivot, so its normalisation waits for
// that (or for the end of forward elimination).  kept[j] tells whether
// equation j is still there (a combination that vanished is not); with
// leads, leads[j] is then its leading integral, taken while the equation is
// in this thread's cache (the regrouping may run on another core).  The
// block, pivot first, is the next one listed in ahead.
static void reduce_block(int key, Row* eqs, std::size_t n, char* kept, int* leads, Lookahead& ahead,
                         Scratch& scratch, EliminationChecks& check) {
    std::fill(kept, kept + n, 1);
    ahead.advance();
    normalise_pending(eqs[0], scratch);
    for (std::size_t j = 1; j < n; ++j) {
        ahead.advance();
        // After the first pass every equation of a block leads with its key.
        const Row& eq = eqs[j];
        if ((!eq.empty() && lead_index(eq) == key) || find_term(eq, key) != eq.size()) {
            check();
            kept[j] = eliminate(eqs[j], key, eqs[0], scratch, Normalisation::deferred) ==
                      Outcome::combined;
        }
        if (leads != nullptr && kept[j]) {
            leads[j] = lead_index(eq);
        }
    }
}

// CPU time of the calling thread, for Host::block_work.
static double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Cuts blocks [0, blocks.size()) into parts of consecutive blocks, each of
// at least tuning::rows_per_part rows by rows_of(b) (the rows of block b
// that the pass reduces), for threads to take one at a time: parts[i] is
// the first block of part i, parts.back() the end.  False, with no parts,
// when the pass is too small to gain from threads.
template <typename Blocks, typename RowsOf>
bool split_into_parts(const Blocks& blocks, std::vector<std::size_t>& parts, RowsOf&& rows_of) {
    std::size_t total = 0;
    std::size_t reduced = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t n = rows_of(b);
        total += n;
        reduced += n != 0;
    }
    parts.clear();
    if (total < tuning::parallel_min_pass_rows || reduced < 2) {
        return false;
    }
    parts.push_back(0);
    std::size_t rows = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        rows += rows_of(b);
        if (rows >= tuning::rows_per_part) {
            parts.push_back(b + 1);
            rows = 0;
        }
    }
    if (parts.back() != blocks.size()) {
        parts.push_back(blocks.size());
    }
    return true;
}

// Passes of block reductions until a pass reduces nothing.  The first pass
// works on the blocks as given; every later one on blocks grouped by leading
// integral.  In those, a block's equations all lead with its key and every
// equation a reduction produces leads with a larger integral, so regrouping
// after a pass changes only this: each reduced block keeps its pivot, and the
// produced equations join the blocks of their leading integrals behind the
// equations already there, in the order they were produced.  That is done
// in place, so blocks that are finished are not touched again.
std::vector<PivotRow> forward(BlockedRows blocks, bool verbose, const Host& host) {
    const InterruptCheck& check = host.check;
    const int total = static_cast<int>(blocks.blocks.size());
    ScratchLease lease;
    Scratch& scratch = lease.scratch;
    EliminationChecks elimination_check(check);
    std::vector<char> kept;
    std::vector<int> leads;
    // With more than one thread, the blocks of a pass large enough to gain
    // are reduced in parts on all of them (threads start at the first such
    // pass); the rows move on as one thread moves them.  Each thread takes
    // its own stretch of every pass (Workers::Order::by_thread), so that a
    // block's pivot, read whole in every pass that reduces the block, is
    // mostly in the cache of the core that read it last: taken by whichever
    // thread was free, the parts ran 15 to 30 % slower on two threads than
    // on one.
    Workers* workers = nullptr;
    std::optional<EliminationChecks> caller_check;
    if (host.threads > 1 && blocks.rows.size() >= tuning::parallel_min_call_rows) {
        workers = &workers_of(host);
        caller_check.emplace(workers->caller_check());
    }
    std::vector<std::size_t> parts;
    const bool measure = static_cast<bool>(host.block_work);
    std::size_t passes = 0;  // after the first

    // First pass, on the blocks as given.  The rows that stay move to the
    // front of the vector, in order: they are the rows of the next pass.
    std::vector<Row>& next_pass = blocks.rows;
    Lookahead ahead;
    std::size_t begin = 0;
    for (const auto& [key, end] : blocks.blocks) {
        if (end - begin > 1) {
            for (std::size_t j = begin; j < end; ++j) {
                ahead.add(next_pass[j], j == begin);
            }
        }
        begin = end;
    }
    std::size_t left = 0;
    int count = 0;
    // The rows of block b that stay move to the front, in order (a block
    // of one is not reduced and stays whole); kept_here holds the block's
    // flags.  Blocks are moved on in order.
    auto move_on = [&](std::size_t b, const char* kept_here) {
        const std::size_t from = b == 0 ? 0 : blocks.blocks[b - 1].second;
        const std::size_t n = blocks.blocks[b].second - from;
        Row* const eqs = next_pass.data() + from;
        count += n > 1;
        for (std::size_t j = 0; j < n; ++j) {
            if (n == 1 || kept_here[j]) {
                if (next_pass.data() + left != eqs + j) {
                    next_pass[left] = std::move(eqs[j]);
                }
                ++left;
            }
        }
    };
    const bool first_in_parts =
        workers && split_into_parts(blocks.blocks, parts, [&](std::size_t b) {
            const std::size_t n =
                blocks.blocks[b].second - (b == 0 ? 0 : blocks.blocks[b - 1].second);
            return n > 1 ? n : 0;
        });
    if (first_in_parts) {
        // The threads reduce parts of consecutive blocks; the rows of each
        // part move on as soon as it and the parts before it are done (into
        // places of earlier blocks only), by the thread that made it ready.
        kept.assign(next_pass.size(), 1);
        const Workers::Assemble move_part_on = [&](std::size_t part) {
            for (std::size_t b = parts[part]; b < parts[part + 1]; ++b) {
                move_on(b, kept.data() + (b == 0 ? 0 : blocks.blocks[b - 1].second));
            }
        };
        workers->run(
            parts.size() - 1,
            [&](std::size_t part, PartContext& context) {
                Lookahead part_ahead;
                for (std::size_t b = parts[part]; b < parts[part + 1]; ++b) {
                    const std::size_t from = b == 0 ? 0 : blocks.blocks[b - 1].second;
                    const std::size_t to = blocks.blocks[b].second;
                    if (to - from > 1) {
                        for (std::size_t j = from; j < to; ++j) {
                            part_ahead.add(next_pass[j], j == from);
                        }
                    }
                }
                for (std::size_t b = parts[part]; b < parts[part + 1]; ++b) {
                    const std::size_t from = b == 0 ? 0 : blocks.blocks[b - 1].second;
                    const std::size_t n = blocks.blocks[b].second - from;
                    if (n > 1) {
                        reduce_block(blocks.blocks[b].first, next_pass.data() + from, n,
                                     kept.data() + from, nullptr, part_ahead, context.scratch,
                                     context.check);
                    }
                }
            },
            scratch, *caller_check, &move_part_on, Workers::Order::by_thread);
    } else {
        std::size_t from = 0;
        for (std::size_t b = 0; b < blocks.blocks.size(); ++b) {
            const std::size_t end = blocks.blocks[b].second;
            const std::size_t n = end - from;
            if (check && (b + 1) % check_period == 0) {
                check();
            }
            if (n > 1) {
                kept.resize(std::max(kept.size(), n));
                const double work_start = measure ? thread_cpu_seconds() : 0;
                reduce_block(blocks.blocks[b].first, next_pass.data() + from, n, kept.data(),
                             nullptr, ahead, scratch, elimination_check);
                if (measure) {
                    host.block_work(0, n, thread_cpu_seconds() - work_start);
                }
            }
            move_on(b, kept.data());
            from = end;
        }
    }
    next_pass.resize(left);
    if (verbose) {
        report(host, Phase::forward, Step::advances, total - count, total);
    }

    // The rows left regroup by leading integral, each block in the order of
    // the rows (empty equations are left out).  A pass that reduced nothing
    // ends the loop only once every block is down to one equation:
    // caller-made blocks may put two equations with the same leading
    // integral into different blocks, and both must meet in one block and be
    // reduced together.
    BlockTable by_key(next_pass);
    std::vector<int> active;  // keys of blocks of two or more, descending
    active.reserve(next_pass.size());
    for (Row& row : next_pass) {
        if (row.empty()) {
            continue;
        }
        const int lead = lead_index(row);
        std::vector<Row>& eqs = by_key[lead];
        eqs.push_back(std::move(row));
        if (eqs.size() == 2) {
            active.push_back(lead);
        }
    }
    std::vector<Row>().swap(next_pass);
    std::sort(active.begin(), active.end(), std::greater<int>());
    if (count != 0 || !active.empty()) {
        // A produced equation joins its block at once: that block has a
        // larger key, so this pass has reduced it already or does not
        // reduce it, and it receives the same equations in the same order
        // as it would after the pass.
        std::vector<int> next_active;
        next_active.reserve(active.capacity());
        std::vector<std::vector<Row>*> active_blocks;
        std::vector<std::size_t> offsets;
        std::size_t& pass = passes;
        while (true) {
            ++pass;
            count = static_cast<int>(active.size());
            next_active.clear();
            // The pass in parts: the blocks and where their flags start.
            bool in_parts = false;
            if (workers) {
                active_blocks.clear();
                offsets.assign(1, 0);
                for (int key : active) {
                    active_blocks.push_back(&by_key[key]);
                    offsets.push_back(offsets.back() + active_blocks.back()->size());
                }
                in_parts = split_into_parts(
                    active, parts, [&](std::size_t b) { return active_blocks[b]->size(); });
            }
            // The equations of reduced block b that stay join the blocks
            // of their leading integrals; the block keeps its pivot.
            auto regroup = [&](std::vector<Row>& eqs, const char* kept_here,
                               const int* leads_here) {
                for (std::size_t j = 1; j < eqs.size(); ++j) {
                    if (kept_here[j]) {
                        const int lead = leads_here[j];
                        std::vector<Row>& joined = by_key[lead];
                        joined.push_back(std::move(eqs[j]));
                        if (joined.size() == 2) {
                            next_active.push_back(lead);
                        }
                    }
                }
                eqs.resize(1);
            };
            if (in_parts) {
                // Each part is regrouped as soon as it and the parts before
                // it are done, by the thread that made it ready: its
                // equations join blocks of larger keys, which are in those
                // parts or not reduced in this pass.
                kept.assign(offsets.back(), 1);
                leads.resize(offsets.back());
                const Workers::Assemble regroup_part = [&](std::size_t part) {
                    for (std::size_t b = parts[part]; b < parts[part + 1]; ++b) {
                        regroup(*active_blocks[b], kept.data() + offsets[b],
                                leads.data() + offsets[b]);
                    }
                };
                workers->run(
                    parts.size() - 1,
                    [&](std::size_t part, PartContext& context) {
                        Lookahead part_ahead;
                        for (std::size_t b = parts[part]; b < parts[part + 1]; ++b) {
                            const std::vector<Row>& eqs = *active_blocks[b];
                            for (std::size_t j = 0; j < eqs.size(); ++j) {
                                part_ahead.add(eqs[j], j == 0);
                            }
                        }
                        for (std::size_t b = parts[part]; b < parts[part + 1]; ++b) {
                            std::vector<Row>& eqs = *active_blocks[b];
                            reduce_block(active[b], eqs.data(), eqs.size(),
                                         kept.data() + offsets[b], leads.data() + offsets[b],
                                         part_ahead, context.scratch, context.check);
                        }
                    },
                    scratch, *caller_check, &regroup_part, Workers::Order::by_thread);
            } else {
                ahead.clear();
                for (int key : active) {
                    const std::vector<Row>& eqs = by_key[key];
                    for (std::size_t j = 0; j < eqs.size(); ++j) {
                        ahead.add(eqs[j], j == 0);
                    }
                }
                for (const int key : active) {
                    std::vector<Row>& eqs = by_key[key];
                    kept.resize(std::max(kept.size(), eqs.size()));
                    leads.resize(kept.size());
                    const double work_start = measure ? thread_cpu_seconds() : 0;
                    reduce_block(key, eqs.data(), eqs.size(), kept.data(), leads.data(), ahead,
                                 scratch, elimination_check);
                    if (measure) {
                        host.block_work(pass, eqs.size(), thread_cpu_seconds() - work_start);
                    }
                    regroup(eqs, kept.data(), leads.data());
                }
            }
            if (verbose) {
                report(host, Phase::forward, Step::advances, total - count, total);
            }
            if (count == 0) {
                break;
            }
            active.swap(next_active);
            std::sort(active.begin(), active.end(), std::greater<int>());
        }
    }

    std::vector<PivotRow> result = by_key.pivots();
    if (workers && result.size() >= 2 * tuning::rows_per_part) {
        // The pivots' last normalisations, in parts of rows_per_part rows.
        workers->run((result.size() + tuning::rows_per_part - 1) / tuning::rows_per_part,
                     [&](std::size_t part, PartContext& context) {
                         const std::size_t from = part * tuning::rows_per_part;
                         const std::size_t to =
                             std::min(result.size(), from + tuning::rows_per_part);
                         for (std::size_t i = from; i < to; ++i) {
                             context.check();
                             normalise_pending(result[i].second, context.scratch);
                             settle(result[i].second);
                         }
                     },
                     scratch, *caller_check);
    } else {
        for (PivotRow& row : result) {
            const double work_start = measure ? thread_cpu_seconds() : 0;
            normalise_pending(row.second, scratch);
            settle(row.second);
            if (measure) {
                // The last normalisations, one row each, as one more pass.
                host.block_work(passes + 1, 1, thread_cpu_seconds() - work_start);
            }
        }
    }
    if (verbose) {
        report(host, Phase::forward, Step::ends, total, total);
    }
    return result;
}

}  // namespace ibp_core
