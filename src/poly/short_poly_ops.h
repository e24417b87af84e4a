// Sums, differences and scalar multiples of the short polynomials that fill
// IBP rows.  Nearly all their coefficients are small integers, which FLINT
// keeps in the fmpz word itself; FLINT's polynomial routines then spend
// more on dispatch and a call per coefficient than on the arithmetic.
// These do word-size coefficients inline and hand everything else to
// FLINT's integer routines, so the results are FLINT's, bit for bit.  The
// result may be one of the operands.
#pragma once

#include <flint/fmpz_poly.h>

namespace short_poly {

inline void fit(fmpz_poly_struct* res, slong len) {
    if (res->alloc < len) {
        fmpz_poly_fit_length(res, len);
    }
}

// r = -x for one coefficient.
inline void neg_coeff(fmpz* r, const fmpz* x) {
    if (!COEFF_IS_MPZ(*x)) {
        fmpz_set_si(r, -*x);  // |x| < 2^62
    } else {
        fmpz_neg(r, x);
    }
}

// res = a * x.
inline void scalar_mul(fmpz_poly_struct* res, const fmpz_poly_struct* a, const fmpz* x) {
    const slong len = a->length;
    if (len == 0 || fmpz_is_zero(x) || COEFF_IS_MPZ(*x)) {
        fmpz_poly_scalar_mul_fmpz(res, a, x);
        return;
    }
    fit(res, len);
    const slong c = *x;
    const fmpz* ac = a->coeffs;  // read after fit: res may be a
    fmpz* rc = res->coeffs;
    for (slong i = 0; i < len; ++i) {
        const fmpz ai = ac[i];
        slong product;
        // A small coefficient is below 2^62 in size, so a product that fits
        // a signed word is exact; fmpz_set_si takes it into the word or a
        // big integer as its size needs.
        if (!COEFF_IS_MPZ(ai) && !__builtin_mul_overflow(ai, c, &product)) {
            fmpz_set_si(rc + i, product);
        } else {
            fmpz_mul_si(rc + i, ac + i, c);
        }
    }
    // Non-zero times non-zero: the leading coefficient stays non-zero.
    _fmpz_poly_set_length(res, len);
}

// res = -a.
inline void neg(fmpz_poly_struct* res, const fmpz_poly_struct* a) {
    const slong len = a->length;
    fit(res, len);
    const fmpz* ac = a->coeffs;
    fmpz* rc = res->coeffs;
    for (slong i = 0; i < len; ++i) {
        neg_coeff(rc + i, ac + i);
    }
    _fmpz_poly_set_length(res, len);
}

// res = a - b.
inline void sub(fmpz_poly_struct* res, const fmpz_poly_struct* a, const fmpz_poly_struct* b) {
    const slong la = a->length;
    const slong lb = b->length;
    const slong len = la > lb ? la : lb;
    const slong common = la < lb ? la : lb;
    fit(res, len);
    const fmpz* ac = a->coeffs;
    const fmpz* bc = b->coeffs;
    fmpz* rc = res->coeffs;
    for (slong i = 0; i < common; ++i) {
        const fmpz ai = ac[i];
        const fmpz bi = bc[i];
        if (!COEFF_IS_MPZ(ai) && !COEFF_IS_MPZ(bi)) {
            // Both below 2^62 in size: the difference fits a signed word.
            fmpz_set_si(rc + i, ai - bi);
        } else {
            fmpz_sub(rc + i, ac + i, bc + i);
        }
    }
    if (res != a) {
        for (slong i = common; i < la; ++i) {
            fmpz_set(rc + i, ac + i);
        }
    }
    for (slong i = common; i < lb; ++i) {
        neg_coeff(rc + i, bc + i);
    }
    _fmpz_poly_set_length(res, len);
    _fmpz_poly_normalise(res);
}

}  // namespace short_poly
