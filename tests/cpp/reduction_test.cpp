// The reduction core through its C++ interface and its row functions.  Built
// with AddressSanitizer and UndefinedBehaviorSanitizer and also run under
// valgrind memcheck, so besides checking results they drive every public
// function through its ordinary paths, its error paths (exceptions thrown
// from the middle of a reduction) and odd but legal inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ibp/core.h"
#include "ibp/ibp.h"
#include "poly/flint_poly.h"
#include "poly/short_poly_ops.h"
#include "support.h"

using namespace test_support;

// ------------------------------------------------------------- replace_sint

TEST(ReplaceSint, EliminatesTheIntegral) {
    const IbpSystem sys{
        {{0, P({2})}, {1, P({0, 1})}, {2, P({1})}},  // pivot
        {{0, P({3})}, {1, P({1})}, {3, P({0, 1})}},
        {{1, P({4})}, {5, P({1})}},  // no integral 0: passes through
    };
    const IbpSystem out = replace_sint(0, sys);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(str(out[0]), "{1: -3*x+2, 2: -3, 3: 2*x, }");
    EXPECT_EQ(str(out[1]), str(sys[2]));
}

TEST(ReplaceSint, CancellationAndNormalisation) {
    const IbpSystem sys{
        {{0, P({1})}, {1, P({1})}},
        {{0, P({2})}, {1, P({2})}},                        // all cancels: dropped
        {{0, P({1})}, {1, P({1})}, {2, P({0, 3})}},        // one term left: becomes 1
        {{0, P({2, 2})}, {2, P({4, 4})}, {3, P({2, 2})}},  // content x+1 divided out
    };
    const IbpSystem out = replace_sint(0, sys);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(str(out[0]), "{2: 1, }");
    EXPECT_EQ(str(out[1]), "{1: -1, 2: 2, 3: 1, }");
}

TEST(ReplaceSint, DegenerateInputs) {
    EXPECT_TRUE(replace_sint(0, {}).empty());
    EXPECT_TRUE(replace_sint(0, {{{0, P({1})}}}).empty());
    // Empty equations, zero coefficients, a pivot without the integral and
    // extreme indices must all be handled without fault.
    const IbpSystem sys{
        {{INT_MAX, FlintPoly()}, {INT_MIN, P({1})}},
        {},
        {{INT_MAX, P({1})}, {0, FlintPoly()}},
        {{INT_MIN, FlintPoly()}, {INT_MAX, FlintPoly()}},
    };
    for (int s : {INT_MIN, 0, INT_MAX, 12345}) {
        const IbpSystem out = replace_sint(s, sys);
        EXPECT_LE(out.size(), sys.size() - 1);
    }
    const IbpSystem empty_pivot{{}, {{1, P({1})}, {2, P({2})}}};
    EXPECT_EQ(str(replace_sint(1, empty_pivot)), "{2: 1, }\n");
}

// ------------------------------------------------------------ ibps_to_blocks

TEST(IbpsToBlocks, GroupsByLeadingIntegralInDecreasingOrder) {
    const IbpSystem sys{
        {{3, P({1})}, {4, P({1})}}, {}, {{1, P({2})}, {9, P({1})}}, {{3, P({5})}},
        {{INT_MIN, P({1})}},
    };
    const auto blocks = ibps_to_blocks(sys);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].first, 3);
    EXPECT_EQ(str(blocks[0].second), str(IbpSystem{sys[0], sys[3]}));
    EXPECT_EQ(str(blocks),
              "3 => [\n{3: 1, 4: 1, }\n{3: 5, }\n]\n"
              "1 => [\n{1: 2, 9: 1, }\n]\n"
              "-2147483648 => [\n{-2147483648: 1, }\n]\n");
    EXPECT_TRUE(ibps_to_blocks({}).empty());
    EXPECT_TRUE(ibps_to_blocks({{}, {}}).empty());
}

// ---------------------------------------------------- deferred normalisation

// A row eliminated by a chain of pivots and normalised once at the end must
// equal the row normalised after every elimination: on coefficients built
// from shared factors (so that most combinations have a common polynomial or
// integer factor), pivot coefficients of -1 (rows held negated), zero u (a
// pivot without the integral) and big integers (normalised at once when u is
// not ±1).
TEST(Eliminate, DeferredNormalisationGivesTheSameRow) {
    using namespace ibp_core;
    std::mt19937 rng(11);
    const std::vector<FlintPoly> factors{P({1}),    P({-1}),    P({2}),    P({3}),     P({-2}),
                                         P({1, 1}), P({-2, 1}), P({0, 1}), P({3, -2}), big(1)};
    auto coefficient = [&] {
        FlintPoly c = factors[rng() % factors.size()];
        for (unsigned k = rng() % 3; k > 0; --k) {
            c = c * factors[rng() % (factors.size() - (rng() % 4 == 0 ? 0 : 1))];
        }
        return c;
    };
    constexpr int integrals = 8;
    constexpr int chain = 5;
    auto random_row = [&](int from) {
        Row row;
        for (int k = from; k < integrals; ++k) {
            if (k == from || rng() % 2 == 0) {
                row.emplace_back(k, coefficient());
            }
        }
        std::reverse(row.begin(), row.end());  // rows hold their terms in descending order
        return row;
    };
    ScratchLease lease;
    int divided = 0;  // chains whose pending row had a common factor left
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<Row> pivots;
        for (int i = 0; i < chain; ++i) {
            pivots.push_back(random_row(i));
            if (rng() % 4 == 0) {
                pivots.back().back().second = P({-1});
            } else if (rng() % 8 == 0) {
                pivots.back().pop_back();  // u = 0
            }
        }
        Row now = random_row(0);
        Row deferred = now;
        for (int i = 0; i < chain; ++i) {
            if (find_term(now, i) == now.size()) {
                continue;
            }
            const Outcome a = eliminate(now, i, pivots[i], lease.scratch, Normalisation::now);
            const Outcome b =
                eliminate(deferred, i, pivots[i], lease.scratch, Normalisation::deferred);
            ASSERT_EQ(a, b);
        }
        Row before = deferred;
        normalise_pending(deferred, lease.scratch);
        settle(before);
        settle(deferred);
        settle(now);
        // Compared as they stand: the pending row's form before normalisation.
        Row unnormalised(before);
        unnormalised.pending = false;
        divided += str(to_ibp(std::move(unnormalised))) != str(to_ibp(Row(deferred)));
        ASSERT_EQ(str(to_ibp(std::move(deferred))), str(to_ibp(std::move(now))))
            << "trial " << trial;
    }
    EXPECT_GT(divided, 50);
}

// ------------------------------------------------------ the whole reduction

class Reduction : public ::testing::TestWithParam<unsigned> {};

TEST_P(Reduction, SolveEqualsThePhasesAndIsReduced) {
    const IbpSystem sys = random_system(GetParam(), 40, 30, 5);
    const auto blocks = ibps_to_blocks(sys);
    const auto fwd = gauss_fwd_elim(blocks, false);
    for (std::size_t i = 1; i < fwd.size(); ++i) {
        EXPECT_GT(fwd[i - 1].first, fwd[i].first);
        EXPECT_EQ(fwd[i].second.begin()->first, fwd[i].first);
    }
    const auto bwd = gauss_bwd_elim(fwd, false);
    ASSERT_EQ(bwd.size(), fwd.size());
    expect_reduced(bwd);
    const auto solved = solve_ibps(sys, false);
    EXPECT_EQ(str(solved), str(bwd));

    // A check that never throws changes nothing.
    long calls = 0;
    const InterruptCheck counting = [&calls] { ++calls; };
    EXPECT_EQ(str(solve_ibps(sys, false, counting)), str(solved));
    EXPECT_EQ(str(gauss_fwd_elim(blocks, false, counting)), str(fwd));
    EXPECT_EQ(str(gauss_bwd_elim(fwd, false, counting)), str(bwd));
    EXPECT_EQ(str(replace_sint(blocks[0].first, blocks[0].second, counting)),
              str(replace_sint(blocks[0].first, blocks[0].second)));
    EXPECT_GT(calls, 0);
}

TEST_P(Reduction, BigCoefficients) {
    IbpSystem sys = random_system(GetParam() + 100, 15, 10, 4);
    int i = 0;
    for (Ibp& eq : sys) {
        for (auto& term : eq) {
            term.second = term.second * big(1 + (i++ % 3));
        }
    }
    const auto solved = solve_ibps(sys, false);
    expect_reduced(solved);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Reduction, ::testing::Values(1u, 2u, 3u));

// The invariant checks are on in this build: a broken precondition stops the
// program with a message instead of corrupting a result.
TEST(InvariantDeathTest, BrokenPreconditionsAreCaught) {
    using namespace ibp_core;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Row out_of_order;
    out_of_order.emplace_back(1, FlintPoly(1));
    out_of_order.emplace_back(2, FlintPoly(1));
    EXPECT_DEATH(to_ibp(std::move(out_of_order)), "descending index order");
    Row pending;
    pending.emplace_back(1, FlintPoly(2));
    pending.pending = true;
    EXPECT_DEATH(to_ibp(std::move(pending)), "settled and normalised");
    Row pivot;
    pivot.emplace_back(2, FlintPoly(1));
    Row without_s;
    without_s.emplace_back(3, FlintPoly(1));
    EXPECT_DEATH(eliminate(without_s, 2, pivot, Scratch::for_this_thread()),
                 "holds the integral eliminated");
}

TEST(Reduction, VerboseOutput) {
    const IbpSystem sys = random_system(7, 10, 8, 3);
    testing::internal::CaptureStdout();
    const auto solved = solve_ibps(sys, true);
    const auto fwd = gauss_fwd_elim(ibps_to_blocks(sys), true);
    gauss_bwd_elim(fwd, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Performing forward elimination"), std::string::npos);
    EXPECT_NE(out.find("Rows solved"), std::string::npos);
    EXPECT_EQ(str(solved), str(solve_ibps(sys, false)));
    // Without equations, every line is still there, with its numbers.
    testing::internal::CaptureStdout();
    solve_ibps({}, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Performing forward elimination on 0 blocks...\n\rBlocks left: 0 / 0    \n"
              "\nPerforming back substitution on 0 rows...\n");
}

// Caller-made blocks and rows need not be what the grouping and the forward
// pass would produce: keys that are not leading integrals, split blocks,
// empty equations, rows out of order or repeated.
TEST(Reduction, CallerMadeInputs) {
    const IbpSystem sys = random_system(11, 12, 8, 4);
    std::vector<IbpBlock> blocks;
    for (std::size_t i = 0; i < sys.size(); ++i) {
        blocks.emplace_back(static_cast<int>(i % 3) - 1,
                            IbpSystem{sys[i], {}, sys[(i + 1) % sys.size()]});
    }
    blocks.emplace_back(INT_MAX, IbpSystem{});
    blocks.emplace_back(INT_MIN, IbpSystem{{}});
    const auto fwd = gauss_fwd_elim(blocks, false);
    for (std::size_t i = 1; i < fwd.size(); ++i) {
        EXPECT_GT(fwd[i - 1].first, fwd[i].first);
    }

    std::vector<PivotIbp> rows;
    for (std::size_t i = 0; i < sys.size(); ++i) {
        rows.emplace_back(sys[i].begin()->first, sys[i]);
        rows.emplace_back(sys[i].rbegin()->first, sys[i]);
    }
    rows.emplace_back(0, Ibp{});
    rows.emplace_back(INT_MIN, Ibp{{INT_MIN, FlintPoly()}});
    const auto bwd = gauss_bwd_elim(rows, false);
    EXPECT_EQ(bwd.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(bwd[i].first, rows[i].first);
    }
    EXPECT_TRUE(gauss_fwd_elim({}, false).empty());
    EXPECT_TRUE(gauss_bwd_elim({}, false).empty());
    EXPECT_TRUE(solve_ibps({}, false).empty());
    EXPECT_TRUE(solve_ibps({{}, {}}, false).empty());
}

// Random structure, including zero coefficients, empty equations, extreme
// indices and blocks whose key is no leading integral: nothing may fault.
TEST(Reduction, RandomOddInputs) {
    std::mt19937 rng(2024);
    const int keys[] = {INT_MIN, INT_MIN + 1, -5, -1, 0, 1, 2, 3, 7, INT_MAX - 1, INT_MAX};
    auto random_eq = [&] {
        Ibp eq;
        const unsigned terms = rng() % 5;
        for (unsigned t = 0; t < terms; ++t) {
            const int k = keys[rng() % (sizeof keys / sizeof keys[0])];
            switch (rng() % 4) {
                case 0:
                    eq[k] = FlintPoly();
                    break;
                case 1:
                    eq[k] = big(1 + static_cast<int>(rng() % 3));
                    break;
                default:
                    eq[k] = P({static_cast<std::int64_t>(rng() % 5) - 2, 1});
                    break;
            }
        }
        return eq;
    };
    for (int round = 0; round < 200; ++round) {
        IbpSystem sys;
        const unsigned n = rng() % 8;
        for (unsigned i = 0; i < n; ++i) {
            sys.push_back(random_eq());
        }
        const int s = keys[rng() % (sizeof keys / sizeof keys[0])];
        replace_sint(s, sys);
        const auto blocks = ibps_to_blocks(sys);
        std::vector<IbpBlock> odd_blocks = blocks;
        if (!sys.empty()) {
            odd_blocks.emplace_back(s, sys);
        }
        gauss_fwd_elim(odd_blocks, false);
        std::vector<PivotIbp> rows;
        for (const Ibp& eq : sys) {
            rows.emplace_back(keys[rng() % (sizeof keys / sizeof keys[0])], eq);
        }
        gauss_bwd_elim(rows, false);
        const auto solved = solve_ibps(sys, false);
        EXPECT_EQ(str(solved), str(gauss_bwd_elim(gauss_fwd_elim(blocks, false), false)));
    }
}

// ------------------------------------------------------------- interruption

// A check that throws abandons the work at once: the exception comes out of
// every function, whichever safe point it was thrown from, and everything
// built so far is released (the sanitizers and valgrind see any leak).
TEST(Interrupt, ThrowingCheckAbandonsTheWork) {
    const IbpSystem sys = random_system(5, 30, 20, 4);
    const auto blocks = ibps_to_blocks(sys);
    const auto fwd = gauss_fwd_elim(blocks, false);

    struct Case {
        const char* name;
        std::function<void(const InterruptCheck&)> run;
    };
    const std::vector<Case> cases{
        {"replace_sint", [&](const InterruptCheck& c) { replace_sint(blocks[0].first, sys, c); }},
        {"gauss_fwd_elim", [&](const InterruptCheck& c) { gauss_fwd_elim(blocks, true, c); }},
        {"gauss_bwd_elim", [&](const InterruptCheck& c) { gauss_bwd_elim(fwd, true, c); }},
        {"solve_ibps", [&](const InterruptCheck& c) { solve_ibps(sys, true, c); }},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        Countdown total{-1};
        c.run(total.fn());
        ASSERT_GT(total.calls, 1) << c.name << " never checks for an interrupt";
        for (long limit :
             {1L, 2L, total.calls / 3, total.calls / 2, total.calls - 1, total.calls}) {
            Countdown cd{limit};
            EXPECT_THROW(c.run(cd.fn()), std::runtime_error) << c.name << " limit " << limit;
            EXPECT_EQ(cd.calls, limit) << c.name << " went on after the check threw";
        }
    }
    testing::internal::GetCapturedStdout();
}
