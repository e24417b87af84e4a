/*
 * Turns the residues of a gcd modulo P into an integer polynomial in one scaling pass; g is
 * untouched when the result is false.
 */
#include "poly/modular_gcd.h"

namespace modular_gcd {

bool lift_candidate(const std::vector<mp_limb_t>& image, const fmpz* gamma, fmpz_poly_struct* g) {
    constexpr mp_limb_t P = ModularGcd::prime();
    // image must not be empty, though save_image can leave it so, and its last residue must be
    // non-zero to have an inverse.
    const mp_limb_t scale = ModularGcd::mulmod(fmpz_fdiv_ui(gamma, P), n_invmod(image.back(), P));
    if (scale == 0) {
        return false;
    }
    const auto len = static_cast<slong>(image.size());
    fmpz_poly_fit_length(g, len);
    for (slong i = 0; i < len; ++i) {
        const mp_limb_t v = ModularGcd::mulmod(image[static_cast<std::size_t>(i)], scale);
        // Residues above P / 2 stand for negatives: P - 3 becomes -3, while 3 stays 3.
        fmpz_set_si(g->coeffs + i, v > P / 2 ? static_cast<slong>(v) - static_cast<slong>(P)
                                             : static_cast<slong>(v));
    }
    _fmpz_poly_set_length(g, len);
    _fmpz_poly_normalise(g);
    // Removes the surplus factor of gamma: for 2x + 1 and gamma 4, the scaled residues 2, 4 become
    // 1, 2.
    fmpz_poly_primitive_part(g, g);
    return true;
}

}  // namespace modular_gcd
