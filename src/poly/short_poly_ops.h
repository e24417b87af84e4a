// Differences, negations, scalar multiples, integer contents and exact
// quotients of the short polynomials that fill IBP rows.  Nearly all their
// coefficients are small integers, which FLINT keeps in the fmpz word
// itself; FLINT's polynomial routines then spend more on dispatch and a call
// per coefficient than on the arithmetic.  These do word-size coefficients
// inline and hand everything else to FLINT's integer routines, so the
// results are FLINT's, bit for bit.  Unless said otherwise, the result may
// be one of the operands.
#pragma once

#include <cstdint>

#include <flint/fmpz_poly.h>

#include "poly/invariant.h"
#include "poly/tuning.h"

namespace short_poly {

// Room for at least len coefficients in the size malloc hands out anyway
// (an odd number of words, at least three, on 64-bit glibc).  Coefficients
// of IBP rows grow a term or two at a time: one that grows from one term to
// two or three then moves once.
inline slong storage_size(slong len) { return len < 3 ? 3 : len | 1; }

// Room for len coefficients in res.  Storage that has to grow at least
// doubles, as FLINT's own growth does, in those sizes, so that no word of a
// chunk goes unused.
inline void fit(fmpz_poly_struct* res, slong len) {
    if (res->alloc < len) {
        const slong doubled = 2 * res->alloc;
        fmpz_poly_realloc(res, storage_size(len < doubled ? doubled : len));
    }
}

// Whether g divides x (g not zero), in a machine word when both are
// word-size fmpz, whose size stays below 2^62.
inline bool divisible(const fmpz* x, const fmpz* g) {
    IBP_ASSERT(!fmpz_is_zero(g), "the divisor is not zero");
    if (!COEFF_IS_MPZ(*x) && !COEFF_IS_MPZ(*g)) {
        return *x % *g == 0;
    }
    return fmpz_divisible(x, g) != 0;
}

// r = -x for one coefficient.
inline void neg_coeff(fmpz* r, const fmpz* x) {
    if (!COEFF_IS_MPZ(*x)) {
        fmpz_set_si(r, -*x);  // |x| < 2^62
    } else {
        fmpz_neg(r, x);
    }
}

// gcd(a, b) of two positive words, by the binary method.
inline mp_limb_t word_gcd(mp_limb_t a, mp_limb_t b) {
    const int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    do {
        b >>= __builtin_ctzll(b);
        if (a > b) {
            const mp_limb_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

// g = gcd(g, x[0], ..., x[len - 1]) for g >= 0, as FLINT's chained content,
// looking no further once g is 1.  While g and a coefficient are words, a
// coefficient that g divides costs one division, and a gcd stays in machine
// words.
inline void content_chained(fmpz* g, const fmpz* x, slong len) {
    IBP_ASSERT(fmpz_sgn(g) >= 0, "the running content is not negative");
    for (slong i = 0; i < len; ++i) {
        const fmpz xi = x[i];
        const fmpz gi = *g;
        if (!COEFF_IS_MPZ(xi) && !COEFF_IS_MPZ(gi)) {
            if (xi == 0) {
                continue;
            }
            // Both below 2^62 in size, gi >= 0.
            const mp_limb_t a = xi < 0 ? -static_cast<mp_limb_t>(xi) : static_cast<mp_limb_t>(xi);
            if (gi == 0) {
                *g = static_cast<fmpz>(a);
            } else if (a % static_cast<mp_limb_t>(gi) != 0) {
                *g = static_cast<fmpz>(word_gcd(a, static_cast<mp_limb_t>(gi)));
            }
        } else {
            fmpz_gcd(g, g, x + i);
        }
        if (fmpz_is_one(g)) {
            return;
        }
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

// res = a / x, where x (not zero) divides every coefficient of a.
inline void scalar_divexact(fmpz_poly_struct* res, const fmpz_poly_struct* a, const fmpz* x) {
    IBP_ASSERT(!fmpz_is_zero(x), "the divisor is not zero");
    const slong len = a->length;
    if (COEFF_IS_MPZ(*x)) {
        fmpz_poly_scalar_divexact_fmpz(res, a, x);
        return;
    }
    fit(res, len);
    const slong d = *x;
    const fmpz* ac = a->coeffs;
    fmpz* rc = res->coeffs;
    for (slong i = 0; i < len; ++i) {
        if (!COEFF_IS_MPZ(ac[i])) {
            fmpz_set_si(rc + i, ac[i] / d);  // both below 2^62 in size
        } else {
            fmpz_divexact_si(rc + i, ac + i, d);
        }
    }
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

// c = c - a * x (c is not a), in one pass over the coefficients instead of
// a product and a difference: the common step of an elimination whose
// multiplier or pivot coefficient is a constant.
inline void submul_scalar(fmpz_poly_struct* c, const fmpz_poly_struct* a, const fmpz* x) {
    IBP_ASSERT(c != a, "the result is not the polynomial multiplied");
    const slong la = a->length;
    if (la == 0 || fmpz_is_zero(x) || COEFF_IS_MPZ(*x)) {
        fmpz_poly_scalar_submul_fmpz(c, a, x);
        return;
    }
    const slong lc = c->length;
    const slong len = la > lc ? la : lc;
    const slong shared = la < lc ? la : lc;
    fit(c, len);
    const slong m = *x;
    const fmpz* ac = a->coeffs;
    fmpz* cc = c->coeffs;
    // Word-size operands are below 2^62 in size; products and differences
    // that fit a signed word are exact, and fmpz_set_si takes a result into
    // the word or a big integer as it needs.
    for (slong i = 0; i < shared; ++i) {
        const fmpz ai = ac[i];
        const fmpz ci = cc[i];
        slong product;
        slong difference;
        if (!COEFF_IS_MPZ(ai) && !COEFF_IS_MPZ(ci) && !__builtin_mul_overflow(ai, m, &product) &&
            !__builtin_sub_overflow(ci, product, &difference)) {
            fmpz_set_si(cc + i, difference);
        } else {
            fmpz_submul(cc + i, ac + i, x);
        }
    }
    // Beyond c's length: -a * x, over whatever the storage held.
    for (slong i = shared; i < la; ++i) {
        const fmpz ai = ac[i];
        slong product;
        if (!COEFF_IS_MPZ(ai) && !__builtin_mul_overflow(ai, -m, &product)) {
            fmpz_set_si(cc + i, product);
        } else {
            fmpz_mul_si(cc + i, ac + i, -m);
        }
    }
    _fmpz_poly_set_length(c, len);
    _fmpz_poly_normalise(c);
}

// An exponent m with |x| <= 2^m for every coefficient x of a, at least 63
// when one is a big integer.
inline int magnitude_exponent(const fmpz_poly_struct* a) {
    mp_limb_t bound = 0;
    for (slong i = 0; i < a->length; ++i) {
        const fmpz x = a->coeffs[i];
        // |x| - 1 for negative x, x otherwise: both below 2^m, so |x| <= 2^m
        // for m their number of bits.  A big integer's word has bit 62 set.
        bound |= static_cast<mp_limb_t>(x ^ (x >> 63));
    }
    return bound == 0 ? 0 : 64 - __builtin_clzll(bound);
}

// res = c - a * b, or res = a * b when c is null, in machine words: false
// (nothing done) unless a and b are not zero, the product has at most
// max_words coefficients and the bounds of a and b show that each of them
// fits a word.  res is neither a nor b (it may be c).  The product of these
// short factors of small integers is summed in words and subtracted from c
// as it is stored, in one pass, without the zeroing, size scans and
// dispatch of FLINT's general product.
inline bool mul_sub_words(fmpz_poly_struct* res, const fmpz_poly_struct* c,
                          const fmpz_poly_struct* a, const fmpz_poly_struct* b) {
    IBP_ASSERT(res != a && res != b, "the result is neither factor");
    constexpr slong max_words = 16;
    const slong la = a->length;
    const slong lb = b->length;
    const slong lp = la + lb - 1;
    if (la == 0 || lb == 0 || lp > max_words) {
        return false;
    }
    // A coefficient of the product is a sum of at most t products, each at
    // most 2^(ma + mb) in size, so it is at most 2^62 in size when
    // ma + mb + ceil(log2 t) <= 62; its difference with c's (below 2^62)
    // then fits a signed word.
    const auto terms = static_cast<mp_limb_t>(la < lb ? la : lb);
    const int term_bits = terms == 1 ? 0 : 64 - __builtin_clzll(terms - 1);
    if (magnitude_exponent(a) + magnitude_exponent(b) + term_bits > 62) {
        return false;
    }
    slong product[max_words];
    const fmpz* ac = a->coeffs;
    const fmpz* bc = b->coeffs;
    for (slong j = 0; j < lb; ++j) {
        product[j] = ac[0] * bc[j];
    }
    for (slong i = 1; i < la; ++i) {
        product[i + lb - 1] = 0;
        const slong ai = ac[i];
        for (slong j = 0; j < lb; ++j) {
            product[i + j] += ai * bc[j];
        }
    }
    const slong lc = c != nullptr ? c->length : 0;
    const slong len = lc > lp ? lc : lp;
    fit(res, len);
    // Read after fit: res may be c.
    const fmpz* cc = c != nullptr ? c->coeffs : nullptr;
    fmpz* rc = res->coeffs;
    const slong shared = lc < lp ? lc : lp;
    for (slong k = 0; k < shared; ++k) {
        if (!COEFF_IS_MPZ(cc[k])) {
            // c's below 2^62 in size, the product's at most 2^62: the
            // difference fits a word.
            fmpz_set_si(rc + k, cc[k] - product[k]);
        } else {
            fmpz_sub_si(rc + k, cc + k, product[k]);
        }
    }
    if (c == nullptr) {
        for (slong k = 0; k < lp; ++k) {
            fmpz_set_si(rc + k, product[k]);
        }
    } else {
        for (slong k = shared; k < lp; ++k) {
            fmpz_set_si(rc + k, -product[k]);
        }
        if (res != c) {
            for (slong k = lp; k < lc; ++k) {
                fmpz_set(rc + k, cc + k);
            }
        }
    }
    _fmpz_poly_set_length(res, len);
    _fmpz_poly_normalise(res);
    return true;
}

// What a division in machine words found.
enum class WordDivision { exact, inexact, overflow };

// quotient = a / b for a linear b, by synthetic division in machine words,
// when every coefficient is a word-size fmpz: exact when b divides a;
// inexact (quotient = 0) when it does not; overflow (quotient = 0) when some
// value does not fit a word, and the caller divides with FLINT's integers.
inline WordDivision divide_by_linear(fmpz_poly_struct* quotient, const fmpz_poly_struct* a,
                                     const fmpz_poly_struct* b) {
    IBP_ASSERT(b->length == 2, "the divisor is linear");
    IBP_ASSERT(quotient != a && quotient != b, "the quotient is neither operand");
    const slong b0 = b->coeffs[0];
    const slong b1 = b->coeffs[1];
    const slong la = a->length;
    if (COEFF_IS_MPZ(b0) || COEFF_IS_MPZ(b1)) {
        return WordDivision::overflow;
    }
    for (slong i = 0; i < la; ++i) {
        if (COEFF_IS_MPZ(a->coeffs[i])) {
            return WordDivision::overflow;
        }
    }
    fmpz_poly_fit_length(quotient, la - 1);
    const fmpz* ac = a->coeffs;
    fmpz* q = quotient->coeffs;
    // The leading coefficient of the remainder so far.
    slong carry = ac[la - 1];
    WordDivision result = WordDivision::exact;
    for (slong i = la - 2; i >= 0; --i) {
        slong product;
        if (carry == INT64_MIN) {  // carry / -1 would overflow
            result = WordDivision::overflow;
            break;
        }
        if (carry % b1 != 0) {
            result = WordDivision::inexact;
            break;
        }
        const slong qi = carry / b1;
        if (__builtin_mul_overflow(qi, b0, &product) ||
            __builtin_sub_overflow(ac[i], product, &carry)) {
            result = WordDivision::overflow;
            break;
        }
        fmpz_set_si(q + i, qi);
    }
    if (result == WordDivision::exact && carry != 0) {
        result = WordDivision::inexact;
    }
    _fmpz_poly_set_length(quotient, result == WordDivision::exact ? la - 1 : 0);
    return result;
}

// quotient = a / b when b divides a over Z[x] (true), else quotient = 0
// (false), as fmpz_poly_divides does, for the short polynomials of these
// rows: schoolbook division on a copy of a in work.  It stops at the first
// leading coefficient that b's does not divide, needs no allocation once
// work and quotient have grown, and skips FLINT's set-up for long operands,
// which costs several times the division itself at these lengths.  A
// linear b with word-size coefficients, the common case, takes machine
// words.  b is not zero; quotient is none of a, b and work.
inline bool divides(fmpz_poly_struct* quotient, const fmpz_poly_struct* a,
                    const fmpz_poly_struct* b, fmpz_poly_struct* work) {
    IBP_ASSERT(b->length != 0, "the divisor is not zero");
    IBP_ASSERT(quotient != a && quotient != b && quotient != work && work != a && work != b,
               "quotient and work are neither operand nor each other");
    const slong la = a->length;
    const slong lb = b->length;
    if (la == 0) {
        fmpz_poly_zero(quotient);
        return true;
    }
    // b's constant term divides a's whenever b divides a: a cheap early no.
    if (la < lb || (!fmpz_is_zero(b->coeffs) && !divisible(a->coeffs, b->coeffs))) {
        fmpz_poly_zero(quotient);
        return false;
    }
    const fmpz* lead = b->coeffs + lb - 1;
    if (lb == 1) {
        for (slong i = 1; i < la; ++i) {
            if (!divisible(a->coeffs + i, lead)) {
                fmpz_poly_zero(quotient);
                return false;
            }
        }
        scalar_divexact(quotient, a, lead);
        return true;
    }
    if (lb == 2) {
        const WordDivision d = divide_by_linear(quotient, a, b);
        if (d != WordDivision::overflow) {
            return d == WordDivision::exact;
        }
    }
    const slong lq = la - lb + 1;
    if (lq > tuning::long_division && lb > tuning::long_division) {
        // Schoolbook division takes lq * lb steps: FLINT's division, which
        // takes fewer for long operands, then costs less than its set-up.
        return fmpz_poly_divides(quotient, a, b) != 0;
    }
    fmpz_poly_set(work, a);
    fmpz_poly_fit_length(quotient, lq);
    _fmpz_poly_set_length(quotient, lq);
    fmpz* r = work->coeffs;
    fmpz* q = quotient->coeffs;
    const bool one = fmpz_is_one(lead) != 0;
    const bool minus_one = !one && fmpz_equal_si(lead, -1);
    bool exact = true;
    for (slong i = lq - 1; i >= 0 && exact; --i) {
        // The remainder's leading coefficient, r[i + lb - 1], is cancelled
        // by q[i] * b and not needed again.
        fmpz* top = r + i + lb - 1;
        if (one) {
            fmpz_swap(q + i, top);
        } else if (minus_one) {
            fmpz_neg(q + i, top);
        } else if (divisible(top, lead)) {
            fmpz_divexact(q + i, top, lead);
        } else {
            exact = false;
            break;
        }
        if (!fmpz_is_zero(q + i)) {
            for (slong j = 0; j + 1 < lb; ++j) {
                fmpz_submul(r + i + j, q + i, b->coeffs + j);
            }
        }
    }
    for (slong j = 0; j + 1 < lb && exact; ++j) {
        exact = fmpz_is_zero(r + j) != 0;
    }
    if (!exact) {
        fmpz_poly_zero(quotient);
    }
    return exact;
}

}  // namespace short_poly
