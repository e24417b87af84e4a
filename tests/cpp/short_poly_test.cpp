// The word-size kernels of short_poly_ops.h against FLINT's own routines:
// the results must be FLINT's, bit for bit.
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
            for (const fmpz_poly_struct* n :
                 {a, static_cast<const fmpz_poly_struct*>(multiple.poly)}) {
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
    const std::vector<FlintPoly> polys{FlintPoly(),
                                       P({0, 12, -18, 30}),
                                       P({-(std::int64_t(1) << 40), 6, 0, 4}),
                                       P({coeff_max, 0, -coeff_max}),
                                       P({-coeff_max - 1, 7}),
                                       P({INT64_MIN, INT64_MAX}),
                                       big(2) * P({6}),
                                       P({35, 21, 1}),
                                       big(3) * P({5}) - big(3)};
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
            std::int64_t v =
                static_cast<std::int64_t>(rng() % (2 * static_cast<std::uint64_t>(top) + 1)) - top;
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
            fmpz_poly_set_coeff_fmpz(a.poly, static_cast<slong>(rng() % la),
                                     big(3).poly->coeffs + 1);
        }
        FlintPoly ab;
        fmpz_poly_mul(ab.poly, a.poly, b.poly);
        FlintPoly c;
        switch (rng() % 5) {
            case 0:  // no c: the product itself
                break;
            case 1:
                c = random_poly(1 + static_cast<slong>(rng() % 12), static_cast<int>(rng() % 62),
                                false);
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
        const bool took =
            short_poly::mul_sub_words(got.poly, with_c ? c.poly : nullptr, a.poly, b.poly);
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
