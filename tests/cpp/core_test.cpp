// Tests of FlintPoly and of the reduction core.  They are built with
// AddressSanitizer and UndefinedBehaviorSanitizer and also run under valgrind
// memcheck, so besides checking results they drive every public function
// through its ordinary paths, its error paths (exceptions thrown from the
// middle of a reduction) and odd but legal inputs.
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

namespace {

FlintPoly P(std::vector<std::int64_t> v) { return FlintPoly(v); }

std::string str(const Ibp& eq) {
    std::string out = "{";
    for (const auto& [k, c] : eq) {
        out += std::to_string(k) + ": " + c.to_string() + ", ";
    }
    return out + "}";
}

std::string str(const IbpSystem& sys) {
    std::string out;
    for (const Ibp& eq : sys) {
        out += str(eq) + "\n";
    }
    return out;
}

std::string str(const std::vector<PivotIbp>& rows) {
    std::string out;
    for (const auto& [p, eq] : rows) {
        out += std::to_string(p) + " -> " + str(eq) + "\n";
    }
    return out;
}

std::string str(const std::vector<IbpBlock>& blocks) {
    std::string out;
    for (const auto& [k, eqs] : blocks) {
        out += std::to_string(k) + " => [\n" + str(eqs) + "]\n";
    }
    return out;
}

// (2^40 x + 3)^k: a polynomial whose coefficients need several limbs.
FlintPoly big(int k) {
    FlintPoly base = P({3, std::int64_t(1) << 40});
    FlintPoly r(1);
    for (int i = 0; i < k; ++i) {
        r = r * base;
    }
    return r;
}

// A deterministic random system: `n_eqs` equations over `n_ints` integrals,
// each with 2..max_terms terms and non-zero coefficients of degree <= 2.
IbpSystem random_system(unsigned seed, int n_eqs, int n_ints, int max_terms) {
    std::mt19937 rng(seed);
    IbpSystem sys;
    for (int e = 0; e < n_eqs; ++e) {
        Ibp eq;
        const int terms = 2 + static_cast<int>(rng() % static_cast<unsigned>(max_terms - 1));
        while (static_cast<int>(eq.size()) < terms) {
            const int k = static_cast<int>(rng() % static_cast<unsigned>(n_ints));
            std::vector<std::int64_t> c(1 + rng() % 3);
            for (auto& x : c) {
                x = static_cast<std::int64_t>(rng() % 7) - 3;
            }
            c.back() = (rng() % 2) ? 1 : -2;  // never the zero polynomial
            eq[k] = P(c);
        }
        sys.push_back(eq);
    }
    return sys;
}

// A reduced system: pivots strictly decreasing, every row holds its own
// pivot and no other row's pivot.
void expect_reduced(const std::vector<PivotIbp>& rows) {
    std::set<int> pivots;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(rows[i - 1].first, rows[i].first);
        }
        pivots.insert(rows[i].first);
    }
    for (const auto& [p, eq] : rows) {
        EXPECT_EQ(eq.count(p), 1u) << "row " << p << " lost its pivot";
        for (const auto& [k, c] : eq) {
            EXPECT_TRUE(k == p || pivots.count(k) == 0)
                << "row " << p << " still holds pivot " << k;
        }
    }
}

// An interrupt check that counts its calls and throws on call number `limit`.
struct Countdown {
    long limit;
    long calls = 0;
    InterruptCheck fn() {
        return [this] {
            if (++calls == limit) {
                throw std::runtime_error("interrupted");
            }
        };
    }
};

}  // namespace

// ------------------------------------------------ short polynomial kernels

// The inline differences, scalar multiples and exact quotients must give
// FLINT's results exactly: on coefficients at the edges of the word-size range, on
// big ones, with results that cancel to a lower degree, into a result that
// held big coefficients before, and with the result being an operand.
TEST(ShortPoly, MatchesFlint) {
    std::vector<FlintPoly> values;
    const std::int64_t coeff_max = COEFF_MAX;
    for (std::int64_t v : {std::int64_t(0), std::int64_t(1), std::int64_t(-1), std::int64_t(3),
                           coeff_max, -coeff_max, coeff_max - 1, INT64_MAX, INT64_MIN,
                           std::int64_t(1) << 32, -(std::int64_t(1) << 31) - 1}) {
        values.push_back(P({v}));
    }
    values.push_back(big(3) - P({1}));  // multi-limb
    std::vector<FlintPoly> polys{FlintPoly()};
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); j += 3) {
            // c0 + c1 x + x^2 and c0 + c1 x, the first with a big lead too
            FlintPoly a = values[i];
            if (values[j].poly->length != 0) {
                fmpz_poly_set_coeff_fmpz(a.poly, 1, values[j].poly->coeffs);
            }
            polys.push_back(a);
            fmpz_poly_set_coeff_si(a.poly, 2, 1);
            polys.push_back(a);
        }
    }
    for (const FlintPoly& c : values) {
        polys.push_back(c);
    }
    // Synthetic division of the first by the second reaches -2^63, which
    // the word-size division must not divide by -1.
    polys.push_back(P({0, -2, -coeff_max}));
    polys.push_back(P({2, -1}));
    const FlintPoly stale = big(4);
    auto text = [](const fmpz_poly_struct* p) {
        FlintPoly copy;
        fmpz_poly_set(copy.poly, p);
        return copy.to_string();
    };
    auto expect_same = [&](const fmpz_poly_struct* got, const fmpz_poly_struct* want,
                           const char* what, std::size_t i, std::size_t j) {
        EXPECT_TRUE(fmpz_poly_equal(got, want))
            << what << " " << i << " " << j << ": " << text(got) << " != " << text(want);
        if (got->length != 0) {
            EXPECT_FALSE(fmpz_is_zero(got->coeffs + got->length - 1)) << what << " not normalised";
        }
    };
    for (std::size_t i = 0; i < polys.size(); ++i) {
        const fmpz_poly_struct* a = polys[i].poly;
        FlintPoly want;
        FlintPoly got = stale;
        fmpz_poly_neg(want.poly, a);
        short_poly::neg(got.poly, a);
        expect_same(got.poly, want.poly, "neg", i, 0);
        got = polys[i];
        short_poly::neg(got.poly, got.poly);
        expect_same(got.poly, want.poly, "neg in place", i, 0);
        for (std::size_t j = 0; j < polys.size(); ++j) {
            const fmpz_poly_struct* b = polys[j].poly;
            fmpz_poly_sub(want.poly, a, b);
            got = stale;
            short_poly::sub(got.poly, a, b);
            expect_same(got.poly, want.poly, "sub", i, j);
            got = polys[i];
            short_poly::sub(got.poly, got.poly, b);
            expect_same(got.poly, want.poly, "sub into a", i, j);
            got = polys[j];
            short_poly::sub(got.poly, a, got.poly);
            expect_same(got.poly, want.poly, "sub into b", i, j);
        }
        // Exact quotients by every non-zero divisor, of a itself (mostly not
        // divisible) and of a times the divisor (divisible).
        for (std::size_t j = 0; j < polys.size(); ++j) {
            const fmpz_poly_struct* b = polys[j].poly;
            if (b->length == 0) {
                continue;
            }
            FlintPoly work = stale;
            FlintPoly multiple;
            fmpz_poly_mul(multiple.poly, a, b);
            for (const fmpz_poly_struct* n : {a, static_cast<const fmpz_poly_struct*>(multiple.poly)}) {
                const bool want_exact = fmpz_poly_divides(want.poly, n, b) != 0;
                got = stale;
                EXPECT_EQ(short_poly::divides(got.poly, n, b, work.poly), want_exact)
                    << text(n) << " / " << text(b);
                if (want_exact) {
                    expect_same(got.poly, want.poly, "divides", i, j);
                } else {
                    EXPECT_EQ(got.poly->length, 0) << text(n) << " / " << text(b);
                }
            }
        }
        for (std::size_t j = 0; j < values.size(); ++j) {
            const fmpz* x = values[j].poly->length ? values[j].poly->coeffs : nullptr;
            fmpz_t x0;
            fmpz_init(x0);
            if (x == nullptr) {
                x = x0;
            }
            fmpz_poly_scalar_mul_fmpz(want.poly, a, x);
            got = stale;
            short_poly::scalar_mul(got.poly, a, x);
            expect_same(got.poly, want.poly, "scalar_mul", i, j);
            got = polys[i];
            short_poly::scalar_mul(got.poly, got.poly, x);
            expect_same(got.poly, want.poly, "scalar_mul in place", i, j);
            // c - a * x into c, for every other c, where c's storage beyond
            // its length still holds the stale polynomial's coefficients
            // (assignment leaves them there)
            for (std::size_t k = 0; k < polys.size(); k += 2) {
                FlintPoly product;
                FlintPoly difference;
                fmpz_poly_scalar_mul_fmpz(product.poly, a, x);
                fmpz_poly_sub(difference.poly, polys[k].poly, product.poly);
                got = stale;
                got = polys[k];
                short_poly::submul_scalar(got.poly, a, x);
                expect_same(got.poly, difference.poly, "submul_scalar", i, j);
            }
            if (!fmpz_is_zero(x)) {
                // a * x / x, into a stale result and in place
                FlintPoly quotient = stale;
                short_poly::scalar_divexact(quotient.poly, want.poly, x);
                expect_same(quotient.poly, a, "scalar_divexact", i, j);
                short_poly::scalar_divexact(want.poly, want.poly, x);
                expect_same(want.poly, a, "scalar_divexact in place", i, j);
            }
            fmpz_clear(x0);
        }
    }
}

// The chained integer content is FLINT's gcd, from any start: word-size
// gcds with common factors, coefficients the running gcd divides, zero
// coefficients, the edges of the word-size range and big integers.
TEST(ShortPoly, ContentMatchesFlint) {
    const std::int64_t coeff_max = COEFF_MAX;
    const std::vector<FlintPoly> polys{
        FlintPoly(),           P({0, 12, -18, 30}), P({-(std::int64_t(1) << 40), 6, 0, 4}),
        P({coeff_max, 0, -coeff_max}), P({-coeff_max - 1, 7}), P({INT64_MIN, INT64_MAX}),
        big(2) * P({6}),       P({35, 21, 1}),      big(3) * P({5}) - big(3)};
    for (std::int64_t start : {std::int64_t(0), std::int64_t(1), std::int64_t(6), std::int64_t(7),
                               std::int64_t(1) << 41, coeff_max, INT64_MAX}) {
        for (const FlintPoly& a : polys) {
            fmpz_t got;
            fmpz_t want;
            fmpz_init_set_si(got, start);
            fmpz_init(want);
            _fmpz_vec_content(want, a.poly->coeffs, a.poly->length);
            fmpz_gcd(want, want, got);
            short_poly::content_chained(got, a.poly->coeffs, a.poly->length);
            EXPECT_TRUE(fmpz_equal(got, want)) << start << " " << a.to_string();
            fmpz_clear(got);
            fmpz_clear(want);
        }
    }
}

// The product and difference in machine words must give FLINT's c - a * b
// (or a * b) exactly, or decline and leave the result alone: factors whose
// bounds sit at the edge where a sum of products would leave the word
// range (UBSan reports a signed overflow there), big coefficients, products
// too long for the word buffer, c with big coefficients, c longer or shorter
// than the product, results that cancel to a lower degree, and c as result.
TEST(ShortPoly, ProductMatchesFlint) {
    std::mt19937_64 rng(11);
    // len coefficients of size at most 2^bits, that size among them, a
    // non-zero lead; all of them -2^bits when extreme, so that every product
    // of two such factors is as large as the bounds allow.
    auto random_poly = [&](slong len, int bits, bool extreme) {
        bits = std::min(bits, 62);
        FlintPoly r;
        const std::int64_t top = (std::int64_t(1) << bits) - 1;
        for (slong i = 0; i < len; ++i) {
            std::int64_t v = static_cast<std::int64_t>(rng() % (2 * static_cast<std::uint64_t>(top) + 1)) - top;
            if (extreme || (i == len - 1 && v == 0)) {
                v = -top - 1;
            }
            fmpz_poly_set_coeff_si(r.poly, i, v);
        }
        const std::int64_t edge[] = {top, -top, -top - 1};
        fmpz_poly_set_coeff_si(r.poly, static_cast<slong>(rng() % static_cast<std::uint64_t>(len)),
                               extreme ? -top - 1 : edge[rng() % 3]);
        return r;
    };
    const FlintPoly stale = big(4);
    auto text = [](const FlintPoly& p) { return p.to_string(); };
    int taken = 0;
    int declined = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        const slong la = 1 + static_cast<slong>(rng() % 9);
        const slong lb = 1 + static_cast<slong>(rng() % 9);
        // Mostly sizes at the edge: a coefficient of the product, a sum of
        // t = min(la, lb) products, within a factor 4 of 2^62 either way.
        int log_terms = 0;
        while ((slong(1) << log_terms) < std::min(la, lb)) {
            ++log_terms;
        }
        const int ba = static_cast<int>(rng() % 40);
        const int bb = rng() % 4 == 0 ? static_cast<int>(rng() % 20)
                                      : 60 - ba - log_terms + static_cast<int>(rng() % 5);
        const bool extreme = rng() % 2 == 0;
        FlintPoly a = random_poly(la, ba, extreme);
        const FlintPoly b = random_poly(lb, std::max(bb, 0), extreme);
        if (rng() % 16 == 0) {
            fmpz_poly_set_coeff_fmpz(a.poly, static_cast<slong>(rng() % la), big(3).poly->coeffs + 1);
        }
        FlintPoly ab;
        fmpz_poly_mul(ab.poly, a.poly, b.poly);
        FlintPoly c;
        switch (rng() % 5) {
        case 0:  // no c: the product itself
            break;
        case 1:
            c = random_poly(1 + static_cast<slong>(rng() % 12), static_cast<int>(rng() % 62), false);
            break;
        case 2:  // cancels down to a low degree
            c = random_poly(1 + static_cast<slong>(rng() % 2), 3, false);
            fmpz_poly_add(c.poly, c.poly, ab.poly);
            break;
        case 3:  // a big coefficient in c
            c = random_poly(1 + static_cast<slong>(rng() % 12), 10, false);
            fmpz_poly_set_coeff_fmpz(c.poly, 0, big(2).poly->coeffs + 1);
            break;
        default:  // c exactly the product: the result is zero
            c = ab;
        }
        const bool with_c = c.poly->length != 0 || rng() % 2 == 0;
        FlintPoly want;
        if (with_c) {
            fmpz_poly_sub(want.poly, c.poly, ab.poly);
        } else {
            want = ab;
        }
        FlintPoly got = stale;
        const bool took = short_poly::mul_sub_words(got.poly, with_c ? c.poly : nullptr, a.poly, b.poly);
        const std::string what = text(a) + " * " + text(b) + (with_c ? " from " + text(c) : "");
        if (!took) {
            ++declined;
            EXPECT_TRUE(fmpz_poly_equal(got.poly, stale.poly)) << what;
            continue;
        }
        ++taken;
        EXPECT_TRUE(fmpz_poly_equal(got.poly, want.poly)) << what << ": " << text(got);
        if (got.poly->length != 0) {
            EXPECT_FALSE(fmpz_is_zero(got.poly->coeffs + got.poly->length - 1)) << what;
        }
        if (with_c) {
            FlintPoly in_place = c;
            EXPECT_TRUE(short_poly::mul_sub_words(in_place.poly, in_place.poly, a.poly, b.poly));
            EXPECT_TRUE(fmpz_poly_equal(in_place.poly, want.poly)) << what << " in place";
        }
    }
    // Both ways are exercised, and on the near side of the edge most are
    // taken.
    EXPECT_GT(taken, 1500);
    EXPECT_GT(declined, 1500);
}

// ---------------------------------------------------------------- FlintPoly

TEST(FlintPoly, Constructors) {
    EXPECT_EQ(FlintPoly().to_string(), "0");
    EXPECT_TRUE(FlintPoly().is_zero());
    EXPECT_EQ(FlintPoly().length(), 0);
    EXPECT_EQ(FlintPoly(0).length(), 0);
    EXPECT_EQ(FlintPoly(-7).to_string(), "-7");
    EXPECT_EQ(FlintPoly(INT_MIN).get_coeffs(), std::vector<std::int64_t>{INT_MIN});
    EXPECT_EQ(FlintPoly(INT_MAX).get_coeffs(), std::vector<std::int64_t>{INT_MAX});
    EXPECT_EQ(P({}).length(), 0);
    EXPECT_EQ(P({1, 2, 1}).to_string(), "x^2+2*x+1");
    EXPECT_EQ(P({0, -1}).to_string(), "-x");
    // Trailing zeros are dropped: the polynomial stays normalised.
    EXPECT_EQ(P({5, 0, 0}).length(), 1);
    const std::vector<std::int64_t> extremes{INT64_MIN, INT64_MAX, -1};
    EXPECT_EQ(P(extremes).get_coeffs(), extremes);
}

TEST(FlintPoly, CopiesAreDeep) {
    FlintPoly a = big(3);
    FlintPoly b(a);
    FlintPoly c;
    c = a;
    const std::string before = a.to_string();
    fmpz_poly_set_si(a.poly, 1);
    EXPECT_EQ(b.to_string(), before);
    EXPECT_EQ(c.to_string(), before);
    c = c;  // self-assignment keeps the value
    EXPECT_EQ(c.to_string(), before);
    c = FlintPoly();
    EXPECT_TRUE(c.is_zero());
    std::vector<FlintPoly> many(100, big(5));  // copies destroyed at scope end
    EXPECT_EQ(many.back().to_string(), big(5).to_string());
}

TEST(FlintPoly, GetCoeffsOverflowThrows) {
    EXPECT_EQ(P({0, 0, 9}).get_coeffs(), (std::vector<std::int64_t>{0, 0, 9}));
    EXPECT_TRUE(FlintPoly().get_coeffs().empty());
    const FlintPoly too_big = P({INT64_MAX}) * P({2});
    EXPECT_THROW(too_big.get_coeffs(), std::overflow_error);
    EXPECT_THROW(big(2).get_coeffs(), std::overflow_error);
    const FlintPoly too_small = P({INT64_MIN}) - P({1});
    EXPECT_THROW(too_small.get_coeffs(), std::overflow_error);
}

TEST(FlintPoly, Arithmetic) {
    const FlintPoly a = P({1, 1});   // x + 1
    const FlintPoly b = P({-1, 1});  // x - 1
    EXPECT_EQ((a * b).to_string(), "x^2-1");
    EXPECT_EQ((a - b).to_string(), "2");
    EXPECT_TRUE((a - a).is_zero());
    EXPECT_EQ(((a * b) / b).to_string(), "x+1");
    EXPECT_EQ((P({1, 0, 1}) / P({0, 1})).to_string(), "x");  // quotient only
    EXPECT_EQ(gcd(a * b, a * a).to_string(), "x+1");
    EXPECT_EQ(gcd(P({-2, -2}), FlintPoly()).to_string(), "2*x+2");
    EXPECT_TRUE(gcd(FlintPoly(), FlintPoly()).is_zero());
    // The gcd comes with a positive leading coefficient.
    EXPECT_EQ(gcd(P({-2, -2}), P({0, 0, 1, 1})).to_string(), "x+1");
    EXPECT_EQ((P({0, 0, 1, 1}) / P({1, 1})).to_string(), "x^2");
    EXPECT_TRUE((FlintPoly() * a).is_zero());
    // Multi-limb coefficients.
    const FlintPoly g = big(4);
    EXPECT_EQ(((g * big(3)) / big(3)).to_string(), g.to_string());
    EXPECT_EQ(gcd(g * a, g * b).to_string(), g.to_string());
    EXPECT_TRUE((g * a - a * g).is_zero());
}

TEST(FlintPoly, DivisionByZeroThrows) {
    EXPECT_THROW(P({1, 2}) / FlintPoly(), std::domain_error);
    EXPECT_THROW(FlintPoly() / FlintPoly(0), std::domain_error);
}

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
        {{0, P({2})}, {1, P({2})}},                 // all cancels: dropped
        {{0, P({1})}, {1, P({1})}, {2, P({0, 3})}}, // one term left: becomes 1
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
        {{3, P({1})}, {4, P({1})}},
        {},
        {{1, P({2})}, {9, P({1})}},
        {{3, P({5})}},
        {{INT_MIN, P({1})}},
    };
    const auto blocks = ibps_to_blocks(sys);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].first, 3);
    EXPECT_EQ(str(blocks[0].second), str(IbpSystem{sys[0], sys[3]}));
    EXPECT_EQ(str(blocks), "3 => [\n{3: 1, 4: 1, }\n{3: 5, }\n]\n"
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
    const std::vector<FlintPoly> factors{P({1}),  P({-1}), P({2}),  P({3}),     P({-2}),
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
            const Outcome b = eliminate(deferred, i, pivots[i], lease.scratch,
                                        Normalisation::deferred);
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
        ASSERT_EQ(str(to_ibp(std::move(deferred))), str(to_ibp(std::move(now)))) << "trial " << trial;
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
}

// Caller-made blocks and rows need not be what the grouping and the forward
// pass would produce: keys that are not leading integrals, split blocks,
// empty equations, rows out of order or repeated.
TEST(Reduction, CallerMadeInputs) {
    const IbpSystem sys = random_system(11, 12, 8, 4);
    std::vector<IbpBlock> blocks;
    for (std::size_t i = 0; i < sys.size(); ++i) {
        blocks.emplace_back(static_cast<int>(i % 3) - 1, IbpSystem{sys[i], {}, sys[(i + 1) % sys.size()]});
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
                case 0: eq[k] = FlintPoly(); break;
                case 1: eq[k] = big(1 + static_cast<int>(rng() % 3)); break;
                default: eq[k] = P({static_cast<std::int64_t>(rng() % 5) - 2, 1}); break;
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
        {"replace_sint",
         [&](const InterruptCheck& c) { replace_sint(blocks[0].first, sys, c); }},
        {"gauss_fwd_elim", [&](const InterruptCheck& c) { gauss_fwd_elim(blocks, true, c); }},
        {"gauss_bwd_elim", [&](const InterruptCheck& c) { gauss_bwd_elim(fwd, true, c); }},
        {"solve_ibps", [&](const InterruptCheck& c) { solve_ibps(sys, true, c); }},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        Countdown total{-1};
        c.run(total.fn());
        ASSERT_GT(total.calls, 1) << c.name << " never checks for an interrupt";
        for (long limit : {1L, 2L, total.calls / 3, total.calls / 2, total.calls - 1, total.calls}) {
            Countdown cd{limit};
            EXPECT_THROW(c.run(cd.fn()), std::runtime_error) << c.name << " limit " << limit;
            EXPECT_EQ(cd.calls, limit) << c.name << " went on after the check threw";
        }
    }
    testing::internal::GetCapturedStdout();
}
