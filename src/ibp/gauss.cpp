#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ibp/core.h"
#include "ibp/workers.h"

namespace ibp_core {

namespace {

using Phase = Progress::Phase;
using Step = Progress::Step;

// The interrupt check runs before every few eliminations, and in loops that
// may go on without one once every few steps (tuning.h).
constexpr std::size_t check_period = tuning::step_check_period;

}  // namespace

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

// Row k is reduced by the earlier rows i = 0, 1, ..., k-1 in ascending order,
// each substituting its pivot integral.  A substitution by a row whose pivot
// integral the working row does not hold changes nothing, so only the rows
// that can act are visited: a min-heap holds candidate row positions, fed
// from an index of the earlier rows by pivot integral.  Every integral of the
// working row puts in the first row after the current position that has it
// as pivot; a substitution puts in the rows for the integrals it brought in,
// and, when it changed nothing (the combination vanished, so the working row
// still holds that pivot), the next row sharing the same pivot.  Positions
// come out of the heap in ascending order, each at most once, so the
// substitutions happen exactly in the order of the full loop.
namespace {

// Substitutes into row k every earlier row that can act on it, in ascending
// order, then normalises it.  wait_for(i) is called before row i is used:
// with threads, row i may still be in the works on another one.
template <typename WaitFor>
void substitute_earlier_rows(std::vector<PivotRow>& rows,
                             const std::vector<std::pair<int, std::size_t>>& by_pivot,
                             std::size_t k, std::vector<std::size_t>& heap, Scratch& scratch,
                             EliminationChecks& elimination_check, WaitFor&& wait_for) {
    const auto later = std::greater<std::size_t>();
    // Queues the first earlier row after position `after` whose pivot is p
    // (from the first such row when from_start).
    auto queue_after = [&](int p, std::size_t after, bool from_start) {
        const std::pair<int, std::size_t> from(p, from_start ? 0 : after + 1);
        const auto it = std::lower_bound(by_pivot.begin(), by_pivot.end(), from);
        if (it != by_pivot.end() && it->first == p && it->second < k) {
            heap.push_back(it->second);
            std::push_heap(heap.begin(), heap.end(), later);
        }
    };
    Row& w = rows[k].second;
    heap.clear();
    for (const Term& t : w) {
        queue_after(t.first, 0, true);
    }
    bool any_done = false;
    std::size_t last = 0;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const std::size_t i = heap.back();
        heap.pop_back();
        if (any_done && i <= last) {
            continue;
        }
        any_done = true;
        last = i;
        const int s = rows[i].first;
        if (find_term(w, s) == w.size()) {
            continue;
        }
        elimination_check();
        wait_for(i);
        if (eliminate(w, s, rows[i].second, scratch, Normalisation::deferred) ==
            Outcome::combined) {
            for (int added : scratch.added) {
                queue_after(added, i, false);
            }
        } else {
            queue_after(s, i, false);
        }
    }
    // The row's substitutions are done: it is normalised once.
    normalise_pending(w, scratch);
}

}  // namespace

void backward(std::vector<PivotRow>& rows, bool verbose, const Host& host) {
    const InterruptCheck& check = host.check;
    const std::size_t n = rows.size();
    // Every row as (pivot integral, position), sorted: the rows with pivot k
    // in ascending position are one run of it.  Only the rows before the
    // working one count as earlier rows.
    std::vector<std::pair<int, std::size_t>> by_pivot;
    by_pivot.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        by_pivot.emplace_back(rows[i].first, i);
    }
    std::sort(by_pivot.begin(), by_pivot.end());
    std::vector<std::size_t> heap;
    heap.reserve(32);
    ScratchLease lease;
    Scratch& scratch = lease.scratch;

    if (host.threads > 1 && n >= tuning::parallel_min_call_rows) {
        // Rows are taken in ascending order, one at a time, by all threads;
        // a row waits for each earlier row it uses to be done.  The row
        // with the smallest position not done never waits, so the rows get
        // done; the calling thread reports every row, in order, as the
        // rows before it are done.
        Workers& workers = workers_of(host);
        EliminationChecks caller_check(workers.caller_check());
        std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[n]);
        for (std::size_t i = 0; i < n; ++i) {
            done[i].store(false, std::memory_order_relaxed);
        }
        std::size_t reported = 0;
        auto report_done = [&] {
            while (reported < n && done[reported].load(std::memory_order_acquire)) {
                ++reported;
                if (verbose) {
                    report(host, Phase::back, Step::advances, static_cast<long long>(reported),
                           static_cast<long long>(n));
                }
            }
        };
        struct Idle {
            Workers& workers;
            ~Idle() { workers.idle = nullptr; }
        } idle{workers};
        workers.idle = report_done;
        workers.run(
            n,
            [&](std::size_t k, PartContext& context) {
                substitute_earlier_rows(rows, by_pivot, k, context.scratch.candidates,
                                        context.scratch, context.check, [&](std::size_t i) {
                                            while (!done[i].load(std::memory_order_acquire)) {
                                                context.wait();
                                            }
                                        });
                done[k].store(true, std::memory_order_release);
                if (context.on_caller()) {
                    report_done();
                }
            },
            scratch, caller_check);
        report_done();
    } else {
        EliminationChecks elimination_check(check);
        for (std::size_t k = 0; k < n; ++k) {
            if (check && (k + 1) % check_period == 0) {
                check();
            }
            substitute_earlier_rows(rows, by_pivot, k, heap, scratch, elimination_check,
                                    [](std::size_t) {});
            if (verbose) {
                report(host, Phase::back, Step::advances, static_cast<long long>(k + 1),
                       static_cast<long long>(n));
            }
        }
    }
    for (PivotRow& row : rows) {
        settle(row.second);
    }
}

std::vector<PivotRow> solve_rows(std::vector<Row> rows, bool verbose, const Host& host) {
    // Empty equations are left out.
    BlockedRows blocks = sort_into_blocks(std::move(rows));
    if (verbose) {
        report(host, Phase::forward, Step::begins, 0, static_cast<long long>(blocks.blocks.size()));
    }
    std::vector<PivotRow> pivots = forward(std::move(blocks), verbose, host);
    if (verbose) {
        report(host, Phase::back, Step::begins, 0, static_cast<long long>(pivots.size()));
    }
    backward(pivots, verbose, host);
    return pivots;
}

}  // namespace ibp_core
