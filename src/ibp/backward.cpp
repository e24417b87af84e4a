// Back substitution: every row reduced by the earlier rows whose pivots it
// holds, on one thread or taken in order by several.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "ibp/core.h"
#include "ibp/workers.h"

namespace ibp_core {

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
                    report(host, Progress::Phase::back, Progress::Step::advances,
                           static_cast<long long>(reported), static_cast<long long>(n));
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
            if (check && (k + 1) % tuning::step_check_period == 0) {
                check();
            }
            substitute_earlier_rows(rows, by_pivot, k, heap, scratch, elimination_check,
                                    [](std::size_t) {});
            if (verbose) {
                report(host, Progress::Phase::back, Progress::Step::advances,
                       static_cast<long long>(k + 1), static_cast<long long>(n));
            }
        }
    }
    for (PivotRow& row : rows) {
        settle(row.second);
    }
}

}  // namespace ibp_core
