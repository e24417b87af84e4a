// The core on several threads: the same rows as on one, and the workers'
// and the calling thread's exceptions thrown in the calling thread once
// every worker has stopped.  Built with ThreadSanitizer by `make cpp-test`,
// where any data race fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ibp/core.h"
#include "ibp/workers.h"

using namespace ibp_core;
using ibp_poly::FlintPoly;

namespace {

// n equations over about n integrals, each a few terms in a narrow band:
// forward passes and back substitution of hundreds of rows each.
std::vector<Row> banded_rows(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::vector<Row> rows;
    for (int e = 0; e < n; ++e) {
        Ibp eq;
        const int centre = static_cast<int>(rng() % static_cast<unsigned>(n));
        for (int t = 0; t < 4; ++t) {
            const int k = centre + static_cast<int>(rng() % 7);
            eq[k] = FlintPoly(std::vector<std::int64_t>{static_cast<std::int64_t>(rng() % 9) - 4,
                                                        (rng() % 2) ? 1 : -2});
        }
        rows.push_back(to_row(eq));
    }
    return rows;
}

std::string text(std::vector<PivotRow> rows) {
    std::string out;
    for (auto& [pivot, row] : rows) {
        out += std::to_string(pivot) + ":";
        for (const auto& [k, c] : to_ibp(std::move(row))) {
            out += " " + std::to_string(k) + "=" + c.to_string();
        }
        out += "\n";
    }
    return out;
}

std::string text(std::vector<Row> rows) {
    std::vector<PivotRow> pivots;
    for (Row& row : rows) {
        pivots.emplace_back(0, std::move(row));
    }
    return text(std::move(pivots));
}

Host on(unsigned threads) {
    Host host;
    host.threads = threads;
    return host;
}

}  // namespace

TEST(Threads, SolveGivesTheRowsOfOneThread) {
    const std::vector<Row> rows = banded_rows(1, 3000);
    const std::string expected = text(solve_rows(rows, false, on(1)));
    for (unsigned threads : {2U, 3U, 4U}) {
        EXPECT_EQ(text(solve_rows(rows, false, on(threads))), expected) << threads;
    }
}

TEST(Threads, PhasesAndReplaceGiveTheRowsOfOneThread) {
    const std::vector<Row> rows = banded_rows(2, 3000);
    std::vector<PivotRow> fwd = forward(sort_into_blocks(std::vector<Row>(rows)), false, on(1));
    std::vector<PivotRow> bwd = fwd;
    backward(bwd, false, on(1));
    const int s = lead_index(rows.front());
    std::vector<Row> same_s = rows;
    for (Row& row : same_s) {
        if (find_term(row, s) == row.size() && !row.empty() && lead_index(row) > s) {
            row.emplace_back(s, FlintPoly(3));
        }
    }
    const std::string replaced = text(replace_rows(s, same_s, on(1)));
    for (unsigned threads : {2U, 4U}) {
        EXPECT_EQ(text(forward(sort_into_blocks(std::vector<Row>(rows)), false, on(threads))),
                  text(fwd));
        std::vector<PivotRow> again = fwd;
        backward(again, false, on(threads));
        EXPECT_EQ(text(again), text(bwd));
        EXPECT_EQ(text(replace_rows(s, same_s, on(threads))), replaced);
    }
}

TEST(Threads, AWorkersExceptionIsThrownInTheCaller) {
    Host host = on(3);
    Workers workers(3, host);
    Scratch scratch;
    EliminationChecks check(workers.caller_check());
    EXPECT_THROW(workers.run(
                     1000,
                     [&](std::size_t, PartContext& context) {
                         if (!context.on_caller()) {
                             throw std::runtime_error("worker");
                         }
                         // The caller waits (for instance for a row that a
                         // worker makes) until the worker's failure stops it.
                         while (true) {
                             context.wait();
                         }
                     },
                     scratch, check),
                 std::runtime_error);
}

TEST(Threads, TheCallersCheckStopsTheWorkers) {
    std::atomic<int> checks{0};
    Host host = on(4);
    host.check = [&] {
        if (++checks == 50) {
            throw std::domain_error("interrupt");
        }
    };
    Workers workers(4, host);
    Scratch scratch;
    EliminationChecks check(workers.caller_check());
    std::atomic<long> parts{0};
    // Every part checks until the call stops: only the caller's check can
    // end them, whichever threads the scheduler runs first (under valgrind
    // one thread runs at a time, for long stretches).
    EXPECT_THROW(workers.run(
                     1000000,
                     [&](std::size_t, PartContext& context) {
                         ++parts;
                         while (true) {
                             context.check();
                         }
                     },
                     scratch, check),
                 std::domain_error);
    EXPECT_GE(checks.load(), 50);
    EXPECT_LE(parts.load(), 4);
    // Another call's workers do all their parts.
    Host quiet_host = on(4);
    Workers again(4, quiet_host);
    EliminationChecks quiet(again.caller_check());
    parts = 0;
    again.run(1000, [&](std::size_t, PartContext&) { ++parts; }, scratch, quiet);
    EXPECT_EQ(parts.load(), 1000);
}

TEST(Threads, PartsByThreadRunOnceAndTheRunsGoOn) {
    // In the order by thread (each thread its own stretch, then the others'
    // last parts), every part runs once and is assembled in order, on the
    // host's workers, run after run; a run after an abandoned one runs all
    // its parts.
    Host host = on(3);
    Workers& workers = workers_of(host);
    EXPECT_EQ(&workers_of(host), &workers);
    Scratch scratch;
    EliminationChecks check(workers.caller_check());
    const std::size_t count = 999;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::size_t> assembled;
        const Workers::Assemble assemble = [&](std::size_t i) { assembled.push_back(i); };
        workers.run(
            count, [&](std::size_t i, PartContext&) { ++runs[i]; }, scratch, check, &assemble,
            Workers::Order::by_thread);
        ASSERT_EQ(assembled.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(runs[i].load(), 1) << i;
            ASSERT_EQ(assembled[i], i);
        }
        EXPECT_THROW(workers.run(
                         count, [](std::size_t, PartContext&) { throw std::logic_error("part"); },
                         scratch, check, nullptr, Workers::Order::by_thread),
                     std::logic_error);
    }
}
