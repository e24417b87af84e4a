// FlintPoly: construction, deep copies, conversions and arithmetic.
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

// Checks FlintPoly as a value type over FLINT's integer polynomials, mostly by comparing printed
// forms or coefficient lists. Each test builds its own operands, so the tests share no state and
// can run in any order. Coefficients may outgrow 64 bits during arithmetic; only the conversion
// back to std::int64_t throws for them.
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
    // Coefficients are listed from the constant term up, so this is 0 - x.
    EXPECT_EQ(P({0, -1}).to_string(), "-x");
    // Trailing zeros are dropped: the polynomial stays normalised.
    EXPECT_EQ(P({5, 0, 0}).length(), 1);
    // The 64-bit extremes don't fit FLINT's inline small integers and take its GMP-backed form.
    const std::vector<std::int64_t> extremes{INT64_MIN, INT64_MAX, -1};
    EXPECT_EQ(P(extremes).get_coeffs(), extremes);
}

TEST(FlintPoly, CopiesAreDeep) {
    FlintPoly a = big(3);
    FlintPoly b(a);
    FlintPoly c;
    c = a;
    const std::string before = a.to_string();
    // Changes a's storage in place: a copy sharing its coefficients would change too.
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
    // 2 * (2^63 - 1) = 2^64 - 2 is exact as a polynomial coefficient but exceeds INT64_MAX.
    const FlintPoly too_big = P({INT64_MAX}) * P({2});
    EXPECT_THROW(too_big.get_coeffs(), std::overflow_error);
    EXPECT_THROW(big(2).get_coeffs(), std::overflow_error);
    // -2^63 - 1, one below the range.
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
    // x^2 + 1 = x * x + 1, and the remainder 1 is dropped.
    EXPECT_EQ((P({1, 0, 1}) / P({0, 1})).to_string(), "x");  // quotient only
    EXPECT_EQ(gcd(a * b, a * a).to_string(), "x+1");
    // With a zero operand the gcd is the other one, sign flipped but content 2 kept.
    EXPECT_EQ(gcd(P({-2, -2}), FlintPoly()).to_string(), "2*x+2");
    EXPECT_TRUE(gcd(FlintPoly(), FlintPoly()).is_zero());
    // The gcd comes with a positive leading coefficient.
    EXPECT_EQ(gcd(P({-2, -2}), P({0, 0, 1, 1})).to_string(), "x+1");
    EXPECT_EQ((P({0, 0, 1, 1}) / P({1, 1})).to_string(), "x^2");
    EXPECT_TRUE((FlintPoly() * a).is_zero());
    // Multi-limb coefficients.
    const FlintPoly g = big(4);
    EXPECT_EQ(((g * big(3)) / big(3)).to_string(), g.to_string());
    // x + 1 and x - 1 are coprime, which leaves exactly g.
    EXPECT_EQ(gcd(g * a, g * b).to_string(), g.to_string());
    EXPECT_TRUE((g * a - a * g).is_zero());
}

TEST(FlintPoly, DivisionByZeroThrows) {
    EXPECT_THROW(P({1, 2}) / FlintPoly(), std::domain_error);
    // A zero dividend doesn't excuse a zero divisor.
    EXPECT_THROW(FlintPoly() / FlintPoly(0), std::domain_error);
}
