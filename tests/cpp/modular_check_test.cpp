// The modular check of a reduction on its own: the arithmetic, each verdict
// on a small system, and systems whose rank test must not run down long
// chains of rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "ibp/modular_check.h"
#include "support.h"

namespace {

using ibp_core::check_reduction;
using ibp_core::ModularEquations;
using ibp_core::ModularRows;
using ibp_core::PrimeField;
using Verdict = ibp_core::ReductionCheck::Verdict;

constexpr std::uint64_t P = (std::uint64_t{1} << 62) - 57;
constexpr std::uint64_t point = 1234567;
constexpr std::uint64_t weight = 7654321;

using Equation = test_support::ModularEquation;
using test_support::add_equation;

struct System {
    PrimeField field{P};
    ModularEquations equations{field, point};
    ModularRows rows{ModularEquations(field, point), {}};

    System(const std::vector<Equation>& eqs, const std::vector<std::pair<int, Equation>>& rs) {
        for (const Equation& eq : eqs) {
            add_equation(equations, eq);
        }
        for (const auto& [pivot, eq] : rs) {
            add_equation(rows.equations, eq);
            rows.pivots.push_back(pivot);
        }
    }
    ibp_core::ReductionCheck check(const InterruptCheck& interrupt = {}) const {
        return check_reduction(equations, rows, weight, interrupt);
    }
};

TEST(ModularCheck, PrimeFieldArithmetic) {
    for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{4}, P - 2,
                                    (std::uint64_t{1} << 63) + 29}) {
        EXPECT_THROW(PrimeField{bad}, std::invalid_argument) << bad;
    }
    const PrimeField f(P);
    const PrimeField largest((std::uint64_t{1} << 63) - 25);
    EXPECT_EQ(f.residue(-1), P - 1);
    EXPECT_EQ(f.residue(static_cast<std::int64_t>(P)), 0U);
    const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(f.residue(smallest), P - 114);                         // -2^63 = -(2 P + 114)
    EXPECT_EQ(largest.residue(smallest), largest.prime() - 1 - 24);  // -2^63 = -(p + 25)
    EXPECT_EQ(f.mul(f.inverse(12345), 12345), 1U);
    // 3 - 2x + x^2 at 10.
    const std::uint64_t c[] = {3, P - 2, 1};
    EXPECT_EQ(f.evaluate(c, 3, 10), 83U);
    EXPECT_EQ(f.evaluate(c, 0, 10), 0U);
}

// I0 - I1 = 0 and I1 - d I2 = 0, reduced: I0 = d I2, I1 = d I2.
const std::vector<Equation> two = {{{0, {1}}, {1, {-1}}}, {{1, {1}}, {2, {0, -1}}}};
const std::vector<std::pair<int, Equation>> reduced = {{0, {{0, {1}}, {2, {0, -1}}}},
                                                       {1, {{1, {1}}, {2, {0, -1}}}}};

TEST(ModularCheck, AReductionPasses) {
    EXPECT_EQ(System(two, reduced).check().verdict, Verdict::reduction);
    // Scaled by a polynomial, in another order, with an exact zero of another pivot.
    EXPECT_EQ(
        System(two, {{1, {{1, {0, 3}}, {2, {0, 0, -3}}}}, {0, {{2, {0, -1}}, {0, {1}}, {1, {0}}}}})
            .check()
            .verdict,
        Verdict::reduction);
}

TEST(ModularCheck, EachFaultIsNamed) {
    auto r = System(two, {{0, {{0, {1}}, {2, {0, -1}}}}, {1, {{1, {1}}, {2, {1, -1}}}}}).check();
    EXPECT_EQ(r.verdict, Verdict::equation_lost);
    EXPECT_EQ(r.equation, 0U);  // I0 - I1 = d I2 - (d - 1) I2 = I2
    EXPECT_EQ(r.integral, 2);

    // Everything zero: every equation follows, but I2 = 0 follows from none.
    r = System(two, {{0, {{0, {1}}}}, {1, {{1, {1}}}}, {2, {{2, {1}}}}}).check();
    EXPECT_EQ(r.verdict, Verdict::rows_unreached);
    EXPECT_EQ(r.unreached, std::vector<int>{2});

    r = System(two, {reduced[0], reduced[1], reduced[0]}).check();
    EXPECT_EQ(r.verdict, Verdict::same_pivot);
    EXPECT_EQ(std::make_pair(r.other_row, r.row), std::make_pair(std::size_t{0}, std::size_t{2}));

    r = System(two, {{0, {{0, {0}}, {2, {0, -1}}}}, reduced[1]}).check();
    EXPECT_EQ(r.verdict, Verdict::pivot_missing);
    EXPECT_EQ(r.pivot, 0);

    r = System(two, {{0, {{0, {1}}, {1, {5}}}}, reduced[1]}).check();
    EXPECT_EQ(r.verdict, Verdict::not_reduced);
    EXPECT_EQ(std::make_tuple(r.row, r.pivot, r.integral, r.other_row),
              std::make_tuple(std::size_t{0}, 0, 1, std::size_t{1}));

    // The pivot's coefficient d - point vanishes at the point: draw another.
    const auto at_point = -static_cast<std::int64_t>(point);
    r = System(two, {{0, {{0, {at_point, 1}}, {2, {0, -1}}}}, reduced[1]}).check();
    EXPECT_EQ(r.verdict, Verdict::pivot_vanishes);
}

TEST(ModularCheck, BadArgumentsThrow) {
    const System s(two, reduced);
    EXPECT_THROW(check_reduction(s.equations, s.rows, 0), std::invalid_argument);
    EXPECT_THROW(check_reduction(s.equations, s.rows, P), std::invalid_argument);
    EXPECT_THROW(ModularEquations(s.field, P), std::invalid_argument);
    ModularRows other{ModularEquations(s.field, point + 1), {}};
    EXPECT_THROW(check_reduction(s.equations, other, weight), std::invalid_argument);
    ModularRows short_of_pivots = s.rows;
    short_of_pivots.pivots.pop_back();
    EXPECT_THROW(check_reduction(s.equations, short_of_pivots, weight), std::invalid_argument);
}

// I_i = -(i + 1) I_n for i < n: one equation holds every pivot, each other
// two of them.  An echelon form, smallest pivot first, takes a number of
// steps cubic in n; a Markowitz order, quadratic (each elimination walks the
// long equation).
System arrow(int n, bool drop_last) {
    std::vector<Equation> eqs;
    Equation all;
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        all.push_back({i, {1}});
        sum += i + 1;
    }
    all.push_back({n, {sum}});
    eqs.push_back(all);
    for (int j = 1; j < (drop_last ? n - 1 : n); ++j) {
        eqs.push_back({{0, {1}}, {j, {1}}, {n, {j + 2}}});
    }
    std::vector<std::pair<int, Equation>> rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back({i, {{i, {1}}, {n, {i + 1}}}});
    }
    return System(eqs, rows);
}

TEST(ModularCheck, OneEquationHoldingEveryPivot) {
    EXPECT_EQ(arrow(3000, false).check().verdict, Verdict::reduction);
    const auto r = arrow(300, true).check();
    EXPECT_EQ(r.verdict, Verdict::rows_unreached);
    EXPECT_EQ(r.unreached.size(), 1U);
}

TEST(ModularCheck, WhatTheInterruptCheckThrowsEndsTheCheck) {
    struct Stop {};
    int calls = 0;
    EXPECT_THROW(arrow(3000, false).check([&] {
        if (++calls == 2) {
            throw Stop{};
        }
    }),
                 Stop);
    EXPECT_EQ(calls, 2);
}

}  // namespace
