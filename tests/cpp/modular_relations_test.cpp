// The relations of targets modulo a prime: small systems worked by hand,
// random systems against a dense Gauss-Jordan elimination, and the
// interrupt check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ibp/modular_relations.h"
#include "support.h"

namespace {

using ibp_core::modular_relations;
using ibp_core::ModularEquations;
using ibp_core::ModularRelation;
using ibp_core::PrimeField;

constexpr std::uint64_t P = (std::uint64_t{1} << 62) - 57;
constexpr std::uint64_t point = 1234567;

using Equation = test_support::ModularEquation;

ModularEquations evaluated(const PrimeField& f, const std::vector<Equation>& eqs) {
    ModularEquations out(f, point);
    for (const Equation& eq : eqs) {
        test_support::add_equation(out, eq);
    }
    return out;
}

TEST(ModularRelations, SmallSystems) {
    const PrimeField f(P);
    const std::uint64_t d = point;
    // I2 - I1 = 0, I1 - d I3 = 0, 2 I0 - I2 = 0 given out of order: the rows
    // of 0, 1 and 2 need back substitution down to the master I3; I4 = 0.
    const ModularEquations eqs = evaluated(f, {{{1, {1}}, {3, {0, -1}}},
                                               {{0, {2}}, {2, {-1}}},
                                               {{2, {1}}, {1, {-1}}},
                                               {{4, {3}}},
                                               {{2, {5}}, {1, {-5}}}});
    const std::uint64_t half_d = f.mul(d, f.inverse(2));
    const std::vector<ModularRelation> want = {{{3, half_d}}, {{3, d}}, {{3, d}},
                                               {{3, 1}},      {},       {{3, d}}};
    EXPECT_EQ(modular_relations(eqs, {0, 1, 2, 3, 4, 2}), want);
    EXPECT_TRUE(modular_relations(eqs, {}).empty());
    EXPECT_THROW(modular_relations(eqs, {0, 5}), std::invalid_argument);
    EXPECT_THROW(modular_relations(eqs, {-7}), std::invalid_argument);

    // A coefficient that vanishes at the point drops its term: d - point is
    // zero there, so I0 leads no row and I1 = 0.
    const auto at_point = -static_cast<std::int64_t>(point);
    const ModularEquations special = evaluated(f, {{{0, {at_point, 1}}, {1, {1}}}});
    EXPECT_EQ(modular_relations(special, {0, 1}), (std::vector<ModularRelation>{{{0, 1}}, {}}));
}

// The reduced row echelon form of the equations by Gauss-Jordan on a dense
// matrix, the columns by ascending index: the relations it gives.
std::vector<ModularRelation> dense_relations(const ModularEquations& eqs,
                                             const std::vector<int>& integrals,
                                             const std::vector<int>& targets) {
    const PrimeField& f = eqs.field();
    const std::size_t columns = integrals.size();
    const auto column_of = [&](int integral) {
        for (std::size_t c = 0; c < columns; ++c) {
            if (integrals[c] == integral) {
                return c;
            }
        }
        throw std::logic_error("an integral outside the list");
    };
    std::vector<std::vector<std::uint64_t>> a(eqs.size(), std::vector<std::uint64_t>(columns, 0));
    for (std::size_t n = 0; n < eqs.size(); ++n) {
        for (std::size_t t = eqs.first(n); t < eqs.first(n + 1); ++t) {
            a[n][column_of(eqs.integral(t))] = eqs.value(t);
        }
    }
    std::vector<std::size_t> row_of(columns, SIZE_MAX);
    std::size_t rank = 0;
    for (std::size_t c = 0; c < columns && rank < a.size(); ++c) {
        std::size_t r = rank;
        while (r < a.size() && a[r][c] == 0) {
            ++r;
        }
        if (r == a.size()) {
            continue;
        }
        std::swap(a[r], a[rank]);
        const std::uint64_t inverse = f.inverse(a[rank][c]);
        for (std::uint64_t& v : a[rank]) {
            v = f.mul(v, inverse);
        }
        for (std::size_t other = 0; other < a.size(); ++other) {
            const std::uint64_t factor = a[other][c];
            if (other != rank && factor != 0) {
                for (std::size_t k = 0; k < columns; ++k) {
                    a[other][k] = f.sub(a[other][k], f.mul(factor, a[rank][k]));
                }
            }
        }
        row_of[c] = rank++;
    }
    std::vector<ModularRelation> out;
    for (const int target : targets) {
        const std::size_t c = column_of(target);
        ModularRelation& relation = out.emplace_back();
        if (row_of[c] == SIZE_MAX) {
            relation.emplace_back(target, 1);
            continue;
        }
        for (std::size_t k = c + 1; k < columns; ++k) {
            if (a[row_of[c]][k] != 0) {
                relation.emplace_back(integrals[k], f.negate(a[row_of[c]][k]));
            }
        }
    }
    return out;
}

// Sparse random equations in some integrals, some of them combinations of
// others (a rank short of the equations), with indices close together (a
// table of integrals) or far apart (a hash map).
TEST(ModularRelations, RandomSystemsAgreeWithDenseElimination) {
    const PrimeField f(P);
    for (const int spread : {1, 1 << 24}) {
        for (std::uint64_t seed = 1; seed <= 24; ++seed) {
            std::mt19937_64 rng(seed);
            const int count = 6 + static_cast<int>(rng() % 12);
            std::vector<int> integrals;
            for (int k = 0; k < count; ++k) {
                integrals.push_back((k - count / 2) * spread);
            }
            std::vector<Equation> eqs;
            const std::size_t n = 3 + rng() % static_cast<std::uint64_t>(count + 2);
            for (std::size_t e = 0; e < n; ++e) {
                Equation eq;
                for (const int integral : integrals) {
                    if (rng() % 3 == 0) {
                        eq.push_back({integral,
                                      {static_cast<std::int64_t>(rng() % 7) - 3,
                                       static_cast<std::int64_t>(rng() % 5) - 2}});
                    }
                }
                if (rng() % 4 == 0 && !eqs.empty()) {  // the sum of two earlier equations
                    const Equation& a = eqs[rng() % eqs.size()];
                    const Equation& b = eqs[rng() % eqs.size()];
                    eq.clear();
                    for (const int integral : integrals) {
                        std::vector<std::int64_t> sum = {0, 0};
                        bool held = false;
                        for (const Equation* x : {&a, &b}) {
                            for (const auto& [k, c] : *x) {
                                if (k == integral) {
                                    sum[0] += c[0];
                                    sum[1] += c[1];
                                    held = true;
                                }
                            }
                        }
                        if (held) {
                            eq.push_back({integral, sum});
                        }
                    }
                }
                eqs.push_back(eq);
            }
            Equation zero;  // every integral held, with coefficients zero
            for (const int integral : integrals) {
                zero.push_back({integral, {0}});
            }
            eqs.push_back(zero);
            const ModularEquations evaluated_eqs = evaluated(f, eqs);
            std::vector<int> targets = integrals;
            std::shuffle(targets.begin(), targets.end(), rng);
            EXPECT_EQ(modular_relations(evaluated_eqs, targets),
                      dense_relations(evaluated_eqs, integrals, targets))
                << "seed " << seed << ", spread " << spread;
        }
    }
}

// I_0 + I_1 + ... + I_n = 0 and I_0 + I_{i+1} + ... + I_n = 0 for i = 1
// ... n - 1: every equation leads with I_0 and is reduced by the first, then
// down a chain of rows; I_i = 0 for 0 < i < n and I_0 = -I_n.
ModularEquations chain(const PrimeField& f, int n) {
    std::vector<Equation> eqs;
    for (int i = 0; i < n; ++i) {
        Equation eq = {{0, {1}}};
        for (int k = i == 0 ? 1 : i + 1; k <= n; ++k) {
            eq.push_back({k, {1}});
        }
        eqs.push_back(eq);
    }
    return evaluated(f, eqs);
}

TEST(ModularRelations, ChainAndInterruptCheck) {
    const PrimeField f(P);
    const int n = 60;
    EXPECT_EQ(modular_relations(chain(f, n), {0, 1, n - 1, n}),
              (std::vector<ModularRelation>{{{n, P - 1}}, {}, {}, {{n, 1}}}));

    // Some 1.3 million steps: past the first interrupt check.
    struct Stop {};
    int calls = 0;
    EXPECT_THROW(modular_relations(chain(f, 800), {0},
                                   [&] {
                                       ++calls;
                                       throw Stop{};
                                   }),
                 Stop);
    EXPECT_EQ(calls, 1);
}

}  // namespace
