// The core on several threads: the same rows as on one, and the workers'
// and the calling thread's exceptions thrown in the calling thread once
// every worker has stopped.  Built with ThreadSanitizer by `make cpp-test`,
// where any data race fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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

namespace {

using Report = std::tuple<Progress::Phase, Progress::Step, long long, long long>;

// A host on the given threads that records every report, and whether each
// came on the thread that made the host.
struct Recording {
    std::vector<Report> reports;
    bool elsewhere = false;
    Host host;
    explicit Recording(unsigned threads) : host(on(threads)) {
        host.progress = [this, caller = std::this_thread::get_id()](const Progress& p) {
            elsewhere |= std::this_thread::get_id() != caller;
            reports.emplace_back(p.phase, p.step, p.done, p.total);
        };
    }
};

}  // namespace

TEST(Threads, ProgressIsReportedOnTheCallingThreadAsOnOne) {
    const std::vector<Row> rows = banded_rows(3, 3000);
    Recording one(1);
    const std::string expected = text(solve_rows(rows, true, one.host));
    using P = Progress::Phase;
    using S = Progress::Step;
    // Forward elimination from its start to its end, then every row.
    ASSERT_GT(one.reports.size(), 4U);
    const auto blocks = std::get<3>(one.reports.front());
    EXPECT_EQ(one.reports.front(), Report(P::forward, S::begins, 0, blocks));
    const auto back = std::find_if(one.reports.begin(), one.reports.end(),
                                   [](const Report& r) { return std::get<0>(r) == P::back; });
    ASSERT_NE(back, one.reports.end());
    EXPECT_EQ(back[-2], Report(P::forward, S::advances, blocks, blocks));
    EXPECT_EQ(back[-1], Report(P::forward, S::ends, blocks, blocks));
    const long long n = std::get<3>(*back);
    EXPECT_EQ(*back, Report(P::back, S::begins, 0, n));
    ASSERT_EQ(one.reports.end() - back, n + 1);
    for (long long k = 1; k <= n; ++k) {
        EXPECT_EQ(back[k], Report(P::back, S::advances, k, n));
    }
    for (unsigned threads : {2U, 3U}) {
        Recording many(threads);
        EXPECT_EQ(text(solve_rows(rows, true, many.host)), expected);
        EXPECT_EQ(many.reports, one.reports) << threads;
        EXPECT_FALSE(many.elsewhere) << threads;
    }
}

TEST(Threads, AProgressSinkThatThrowsAbandonsTheCall) {
    // Thrown at the first report, in forward elimination and in back
    // substitution: the call ends with the sink's exception, and the sink is
    // not called again.
    const std::vector<Row> rows = banded_rows(4, 3000);
    Recording all(3);
    solve_rows(rows, true, all.host);
    const long long reports = static_cast<long long>(all.reports.size());
    for (long long limit : {1LL, 3LL, reports / 2, reports - 1, reports}) {
        long long calls = 0;
        Host host = on(3);
        host.progress = [&](const Progress&) {
            if (++calls == limit) {
                throw std::domain_error("from the progress sink");
            }
        };
        EXPECT_THROW(solve_rows(rows, true, host), std::domain_error) << limit;
        EXPECT_EQ(calls, limit);
    }
}
