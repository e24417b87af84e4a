// The modular gcd proof on its own: what it proves, what it refuses to
// prove, and the candidate it lifts from an image modulo the prime.
#include <gtest/gtest.h>

#include <vector>

#include "poly/flint_poly.h"
#include "poly/modular_gcd.h"
#include "poly/tuning.h"

namespace {

using ibp_poly::FlintPoly;
using modular_gcd::ModularGcd;
constexpr long P = static_cast<long>(tuning::modular_gcd_prime);

FlintPoly poly(std::vector<std::int64_t> coeffs) { return FlintPoly(coeffs); }

FlintPoly product(const FlintPoly& a, const FlintPoly& b) {
    FlintPoly r;
    fmpz_poly_mul(r.poly, a.poly, b.poly);
    return r;
}

// Adds the polynomials in order; whether the last add proved the gcd constant.
struct Proof {
    std::vector<mp_limb_t> buffers[2];
    ModularGcd gcd{buffers};
    bool proven = false;
    Proof& add(const FlintPoly& p) {
        proven = gcd.add(p.poly);
        return *this;
    }
};

TEST(ModularGcd, ProvesCoprimePolynomials) {
    Proof proof;
    EXPECT_FALSE(proof.add(poly({-4, 1})).proven);  // one polynomial: its own gcd
    EXPECT_TRUE(proof.add(poly({30, 31, 10, 1})).proven);
    EXPECT_EQ(proof.gcd.gcd_length(), 1);
}

TEST(ModularGcd, ACommonFactorIsNeverProvenAndLiftsToItself) {
    const FlintPoly factor = poly({-3, 2});  // 2x - 3, not monic
    Proof proof;
    proof.add(product(factor, poly({5, 1}))).add(product(factor, poly({-7, 0, 4})));
    EXPECT_FALSE(proof.proven);
    ASSERT_EQ(proof.gcd.gcd_length(), 2);
    std::vector<mp_limb_t> image;
    proof.gcd.save_image(image);
    ASSERT_EQ(image.size(), 2U);
    fmpz_t gamma;  // gcd of the leading coefficients: 2 and 8
    fmpz_init_set_ui(gamma, 2);
    FlintPoly g;
    ASSERT_TRUE(modular_gcd::lift_candidate(image, gamma, g.poly));
    EXPECT_EQ(g.to_string(), factor.to_string());
    fmpz_clear(gamma);
}

// x - 4 and x + (P - 4) are coprime over Z but equal modulo P: an unlucky
// prime.  The proof must not claim a constant gcd, and the candidate it lifts
// (x - 4) does not divide the second polynomial, which the caller's exact
// division finds.
TEST(ModularGcd, AnUnluckyPrimeProvesNothing) {
    Proof proof;
    proof.add(poly({-4, 1})).add(poly({P - 4, 1}));
    EXPECT_FALSE(proof.proven);
    EXPECT_EQ(proof.gcd.gcd_length(), 2);
}

// Residues of negative coefficients, of multiples of P and of big integers
// wrap around P; the proof works on them all.
TEST(ModularGcd, ResiduesThatWrap) {
    FlintPoly big;  // x + 2^70 - 1
    fmpz_poly_set_coeff_si(big.poly, 1, 1);
    fmpz_t c;
    fmpz_init(c);
    fmpz_set_ui(c, 1);
    fmpz_mul_2exp(c, c, 70);
    fmpz_sub_ui(c, c, 1);
    fmpz_poly_set_coeff_fmpz(big.poly, 0, c);
    fmpz_clear(c);
    Proof coprime;
    EXPECT_TRUE(coprime.add(poly({-P, -P, 1})).add(big).proven);
    Proof shared;  // both vanish at x = -(2^70 - 1)
    shared.add(product(big, poly({-1, 1}))).add(product(big, poly({2 * P + 1, 3})));
    EXPECT_FALSE(shared.proven);
    EXPECT_EQ(shared.gcd.gcd_length(), 2);
}

// A polynomial whose leading coefficient vanishes modulo P does not bound the
// gcd's degree: alone it proves nothing and gives no image.
TEST(ModularGcd, ALeadingCoefficientDivisibleByThePrime) {
    Proof proof;
    EXPECT_FALSE(proof.add(poly({1, 1, P})).add(poly({2, 1, 2 * P})).proven);
    EXPECT_FALSE(proof.gcd.lead_kept());
    std::vector<mp_limb_t> image{1, 2, 3};
    proof.gcd.save_image(image);
    EXPECT_TRUE(image.empty());
}

// Long polynomials are left to FLINT's exact gcd: the proof gives up.
TEST(ModularGcd, GivesUpOnLongPolynomials) {
    std::vector<std::int64_t> a(tuning::modular_gcd_max_length + 10, 1);
    std::vector<std::int64_t> b(tuning::modular_gcd_max_length + 20, 0);
    b.front() = 1;
    b.back() = 1;
    Proof proof;
    EXPECT_FALSE(proof.add(poly(a)).add(poly(b)).proven);
    std::vector<mp_limb_t> image{1};
    proof.gcd.save_image(image);
    EXPECT_TRUE(image.empty());
}

}  // namespace
