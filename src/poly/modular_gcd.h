// The modular gcd proof: a quick test, in machine words, that polynomials
// over Z have a constant gcd, and the lifting of a gcd found modulo the
// prime when they do not.
#pragma once

#include <utility>
#include <vector>

#include <flint/fmpz.h>
#include <flint/fmpz_poly.h>
#include <flint/ulong_extras.h>

#include "poly/tuning.h"

namespace modular_gcd {

// Proves, for polynomials added one at a time, that their gcd over Z is a
// constant.  Reduced modulo a prime P, the gcd h of a set of polynomials
// divides each of them, and when P does not divide the leading coefficient
// of one of them it does not divide that of h either, so h keeps its degree
// modulo P.  A gcd of degree 0 modulo P therefore proves that h has degree 0.
// The test costs word-size arithmetic only, in reused buffers: Euclid's
// algorithm on pseudo-remainders, which are the remainders times a non-zero
// constant and so lead to the same gcd up to a unit, but need no modular
// inverse (an inverse is an extended Euclid on integers, a division at
// almost every step, and each remainder would need one).  P < 2^28, so a
// sum of two products of residues fits in a word and takes one reduction.
// When the test fails the caller takes exact gcds.
//
// Euclid's algorithm here takes time quadratic in the degree: once both the
// running gcd and a polynomial added are longer than tuning::modular_gcd_max_length, the test
// gives up (fails), and the caller's exact gcd, FLINT's subquadratic one,
// takes over.
class ModularGcd {
public:
    // buffers: two buffers (both may be empty), which the
    // test grows as it needs; buffer 1 is never shorter than buffer 0.
    explicit ModularGcd(std::vector<mp_limb_t>* buffers) : buf_(buffers) {}

    // Adds the non-zero polynomial c; true once the gcd is proven constant.
    bool add(const fmpz_poly_struct* c) {
        if (c->length == 1) {
            // A non-zero constant: the gcd divides it.
            return true;
        }
        if (given_up_) {
            return false;
        }
        if (la_ == 2) {
            // A linear a = a1 x + a0 divides b exactly when b vanishes at
            // its root -a0/a1, that is when a1^(n-1) b(-a0/a1) =
            // sum_i b_i (-a0)^i a1^(n-1-i) is zero; otherwise the gcd is a
            // constant.  One evaluation instead of a remainder: the common
            // case once two coefficients shared a linear factor.  It runs on
            // the residues as they are taken: residues that vanish at the top
            // only multiply the value by powers of a1, which is not zero.
            const mp_limb_t* a = buf_[a_].data();
            if (at_root(c->coeffs, c->length, P - a[0], a[1]) != 0) {
                la_ = 1;
            }
            return lead_kept_ && la_ == 1;
        }
        if (la_ > tuning::modular_gcd_max_length && c->length > tuning::modular_gcd_max_length) {
            given_up_ = true;
            return false;
        }
        const auto need = static_cast<std::size_t>(c->length);
        if (buf_[0].size() < need) {
            // Buffer 1 is never shorter than buffer 0, even when growing
            // one of them ran out of memory.
            buf_[1].resize(need);
            buf_[0].resize(need);
        }
        mp_limb_t* pb = buf_[b_].data();
        reduce(pb, c->coeffs, c->length);
        slong lb = c->length;
        while (lb > 0 && pb[lb - 1] == 0) {
            --lb;
        }
        if (lb == c->length) {
            lead_kept_ = true;
        }
        // a <- gcd(a, b), up to a unit.
        if (la_ < lb) {
            std::swap(a_, b_);
            std::swap(la_, lb);
        }
        while (lb > 0) {
            if (lb == 1) {
                // A non-zero constant divides everything.
                std::swap(a_, b_);
                la_ = 1;
                break;
            }
            // (a, b) <- (b, a rem b)
            const slong lr = pseudo_remainder(buf_[a_].data(), la_, buf_[b_].data(), lb);
            std::swap(a_, b_);
            la_ = lb;
            lb = lr;
        }
        return lead_kept_ && la_ == 1;
    }

private:
    static constexpr mp_limb_t P = tuning::modular_gcd_prime;
    // floor(2^64 / P), which is floor((2^64 - 1) / P) as P is odd.
    static constexpr mp_limb_t P_INVERSE = ~static_cast<mp_limb_t>(0) / P;

    // x mod P for x < 2^62, by Barrett's method: q = floor(x P_INVERSE / 2^64)
    // falls short of x / P by less than 1 + x / 2^64 < 1.25, so x - q P < 2P
    // and one subtraction finishes the reduction.  A multiplication and a
    // few additions, against a division (FLINT's fmpz_fdiv_ui) or the
    // general word-size reduction (NMOD_RED) with its normalising shifts.
    static mp_limb_t red(mp_limb_t x) {
        mp_limb_t q;
        mp_limb_t low;
        umul_ppmm(q, low, x, P_INVERSE);
        static_cast<void>(low);
        const mp_limb_t r = x - q * P;
        return r >= P ? r - P : r;
    }

    // out[i] = c[i] mod P.
    // *c mod P.
    static mp_limb_t residue(const fmpz* c) {
        const fmpz x = *c;
        if (COEFF_IS_MPZ(x)) {
            return fmpz_fdiv_ui(c, P);
        }
        // Most coefficients of these rows are far below P and need no
        // reduction: -P < x < P gives x or x + P.
        const auto ux = static_cast<mp_limb_t>(x);
        if (ux + P < 2 * P) {
            return x >= 0 ? ux : ux + P;
        }
        if (x >= 0) {
            return red(ux);
        }
        // |x| < 2^62: the negation of the unsigned value is exact.
        const mp_limb_t r = red(-ux);
        return r != 0 ? P - r : 0;
    }

    // out[i] = c[i] mod P.
    static void reduce(mp_limb_t* out, const fmpz* c, slong len) {
        for (slong i = 0; i < len; ++i) {
            out[i] = residue(c + i);
        }
    }

    // sum_i c_i m^i w^(n-1-i) mod P, by Horner's rule from the top; notes
    // whether c keeps its degree modulo P.
    mp_limb_t at_root(const fmpz* c, slong n, mp_limb_t m, mp_limb_t w) {
        mp_limb_t sum = residue(c + n - 1);
        if (sum != 0) {
            lead_kept_ = true;
        }
        mp_limb_t power = 1;
        for (slong i = n - 2; i >= 0; --i) {
            power = red(power * w);
            sum = red(sum * m + residue(c + i) * power);
        }
        return sum;
    }

    // Replaces a (length la >= lb, non-zero leading coefficient) by a
    // pseudo-remainder of a by b (non-zero leading coefficient, lb >= 2):
    // each step multiplies a by b's leading coefficient and subtracts the
    // multiple of b that cancels a's leading term.  Returns its length.
    slong pseudo_remainder(mp_limb_t* a, slong la, const mp_limb_t* b, slong lb) const {
        const mp_limb_t lead = b[lb - 1];
        while (la >= lb) {
            const mp_limb_t minus = P - a[la - 1];
            const slong shift = la - lb;
            if (lead != 1) {
                for (slong i = 0; i < shift; ++i) {
                    a[i] = red(a[i] * lead);
                }
            }
            for (slong j = 0; j + 1 < lb; ++j) {
                a[shift + j] = red(a[shift + j] * lead + minus * b[j]);
            }
            --la;
            while (la > 0 && a[la - 1] == 0) {
                --la;
            }
        }
        return la;
    }

    std::vector<mp_limb_t>* buf_;
    // The running gcd is in buffer a, of length la; b is free.
    int a_ = 0;
    int b_ = 1;
    slong la_ = 0;
    bool lead_kept_ = false;
    bool given_up_ = false;

public:
    // out receives the running gcd modulo P (la_ residues, constant term
    // first), or nothing when no polynomial added kept its degree modulo P,
    // so that the gcd's degree over Z is not bounded by it.
    void save_image(std::vector<mp_limb_t>& out) const {
        if (lead_kept_ && !given_up_) {
            out.assign(buf_[a_].data(), buf_[a_].data() + la_);
        } else {
            out.clear();
        }
    }
    static mp_limb_t mulmod(mp_limb_t x, mp_limb_t y) { return red(x * y); }
    static constexpr mp_limb_t prime() { return P; }

    // Length of the running gcd modulo P, and whether some polynomial added
    // kept its degree modulo P: the two things a proof rests on.
    slong gcd_length() const { return la_; }
    bool lead_kept() const { return lead_kept_; }
};

// A candidate for the gcd G of polynomials whose gcd modulo P is image
// (constant term first, at least linear), gamma the gcd of their leading
// coefficients.  lc(G) divides gamma, so gamma times the monic image is,
// modulo P, a multiple of the primitive part of G by an integer no larger
// than gamma; with small coefficients, as in these rows, the symmetric
// residues are that multiple itself, and g receives its primitive part.
// False when gamma vanishes modulo P: then no polynomial kept its degree
// modulo P, and the image's degree does not bound G's.  If g divides each
// polynomial, it divides G, and as its degree is the image's, which bounds
// G's, G = c g with c the gcd of the quotients' integer contents.
bool lift_candidate(const std::vector<mp_limb_t>& image, const fmpz* gamma, fmpz_poly_struct* g);

}  // namespace modular_gcd
