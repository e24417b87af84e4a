#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <flint/fmpz_vec.h>

#include "ibp/core.h"
#include "poly/short_poly_ops.h"

namespace ibp_core {

Row to_row(const Ibp& eq) {
    Row row;
    row.reserve(eq.size());
    for (auto it = eq.rbegin(); it != eq.rend(); ++it) {
        row.emplace_back(it->first, it->second);
    }
    return row;
}

Row to_row(Ibp&& eq) {
    Row row;
    row.reserve(eq.size());
    for (auto it = eq.rbegin(); it != eq.rend(); ++it) {
        row.emplace_back(it->first, std::move(it->second));
    }
    eq.clear();
    return row;
}

Ibp to_ibp(Row&& row) {
    Ibp eq;
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        eq.emplace_hint(eq.end(), it->first, std::move(it->second));
    }
    row.clear();
    return eq;
}

std::vector<RowBlock> to_row_blocks(std::vector<IbpBlock>&& blocks) {
    std::vector<RowBlock> result;
    result.reserve(blocks.size());
    for (auto& [key, eqs] : blocks) {
        std::vector<Row> rows;
        rows.reserve(eqs.size());
        for (Ibp& eq : eqs) {
            rows.push_back(to_row(std::move(eq)));
        }
        result.emplace_back(key, std::move(rows));
    }
    blocks.clear();
    return result;
}

std::vector<PivotRow> to_pivot_rows(std::vector<PivotIbp>&& pivots) {
    std::vector<PivotRow> result;
    result.reserve(pivots.size());
    for (auto& [pivot, eq] : pivots) {
        result.emplace_back(pivot, to_row(std::move(eq)));
    }
    pivots.clear();
    return result;
}

// FLINT keeps the big integers that coefficients give back in a list of
// the thread's own, for reuse, and never shortens it: after a reduction
// with many big coefficients (or the release of a result holding them) the
// list and its integers hold as much memory as they did.
extern "C" FLINT_TLS_PREFIX ulong mpz_free_num;
extern "C" FLINT_TLS_PREFIX ulong mpz_free_alloc;

Scratch& Scratch::for_this_thread() {
    thread_local Scratch scratch;
    return scratch;
}

void Scratch::release() {
    // What a small reduction leaves is kept for the next one; storage that
    // grew for large rows or coefficients goes back.
    constexpr slong small_poly = 16;
    constexpr std::size_t small_row = 64;
    constexpr std::size_t small_buffer = 256;
    auto trim = [](FlintPoly& p) {
        if (p.poly->alloc > small_poly) {
            p = FlintPoly();
        }
    };
    for (FlintPoly* p : {&product, &g, &h, &u, &q, &minus_q, &remainder}) {
        trim(*p);
    }
    if (merged.size() > small_row) {
        Row().swap(merged);
    } else {
        for (Term& t : merged) {
            trim(t.second);
        }
    }
    if (quotients.size() > small_row) {
        std::vector<FlintPoly>().swap(quotients);
    } else {
        for (FlintPoly& p : quotients) {
            trim(p);
        }
    }
    // Buffers of plain numbers, as large as the longest row or coefficient
    // a reduction met.
    auto trim_buffer = [](auto& v) {
        if (v.capacity() > small_buffer) {
            std::remove_reference_t<decltype(v)>().swap(v);
        }
    };
    if (mod_buf[0].capacity() > small_buffer || mod_buf[1].capacity() > small_buffer) {
        // The two go together: they always have the same size.
        std::vector<mp_limb_t>().swap(mod_buf[0]);
        std::vector<mp_limb_t>().swap(mod_buf[1]);
    }
    trim_buffer(gcd_image);
    trim_buffer(added);
    trim_buffer(changes);
    trim_buffer(places);
    trim_buffer(quotient_of);
    std::vector<FlintPoly>().swap(spare);
    // A list longer than a small reduction makes goes back whole, with its
    // integers; FLINT starts a new one when it next needs one.
    constexpr ulong small_free_integers = 1UL << 15;
    if (mpz_free_num > small_free_integers || mpz_free_alloc > small_free_integers) {
        _fmpz_cleanup();
    }
    fmpz_zero(content);
    fmpz_zero(integer_gcd);
    factor_of_pivot = FactorOfPivot();
}

void settle(Row& row) {
    if (row.negated) {
        for (Term& t : row) {
            short_poly::neg(t.second.poly, t.second.poly);
        }
        row.negated = false;
    }
}

std::size_t find_term(const Row& row, int k) {
    const auto it = std::lower_bound(row.begin(), row.end(), k, [](const Term& t, int key) {
        return precedes(t.first, key);
    });
    return it != row.end() && it->first == k ? static_cast<std::size_t>(it - row.begin())
                                             : row.size();
}

namespace {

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
// running gcd and a polynomial added are longer than max_length, the test
// gives up (fails), and the caller's exact gcd, FLINT's subquadratic one,
// takes over.
class ModularGcd {
public:
    explicit ModularGcd(Scratch& scratch) : buf_(scratch.mod_buf) {}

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
        if (la_ > Scratch::modular_gcd_max_length &&
            c->length > Scratch::modular_gcd_max_length) {
            given_up_ = true;
            return false;
        }
        const auto need = static_cast<std::size_t>(c->length);
        if (buf_[0].size() < need) {
            // The buffers always have the same size.
            buf_[0].resize(need);
            buf_[1].resize(need);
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
    static constexpr mp_limb_t P = Scratch::prime;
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
bool lift_candidate(const std::vector<mp_limb_t>& image, const fmpz* gamma,
                    fmpz_poly_struct* g) {
    constexpr mp_limb_t P = ModularGcd::prime();
    const mp_limb_t scale =
        ModularGcd::mulmod(fmpz_fdiv_ui(gamma, P), n_invmod(image.back(), P));
    if (scale == 0) {
        return false;
    }
    const auto len = static_cast<slong>(image.size());
    fmpz_poly_fit_length(g, len);
    for (slong i = 0; i < len; ++i) {
        const mp_limb_t v = ModularGcd::mulmod(image[static_cast<std::size_t>(i)], scale);
        fmpz_set_si(g->coeffs + i, v > P / 2 ? static_cast<slong>(v) - static_cast<slong>(P)
                                             : static_cast<slong>(v));
    }
    _fmpz_poly_set_length(g, len);
    _fmpz_poly_normalise(g);
    fmpz_poly_primitive_part(g, g);
    return true;
}

// Divides the row's coefficients by their gcd G, found from its image
// modulo P (scratch.gcd_image) when the modular test found it not constant:
// the coefficients become their quotients by the candidate divided by the
// quotients' integer content, just as a division by G.  When a division
// fails (an unlucky prime, or residues that wrapped), nothing is changed
// and false returned.
bool divide_by_lifted_gcd(Term* row, std::size_t n, Scratch& scratch) {
    const std::vector<mp_limb_t>& image = scratch.gcd_image;
    if (image.size() < 2) {
        return false;
    }
    fmpz* gamma = scratch.integer_gcd;
    fmpz_zero(gamma);
    for (std::size_t i = 0; i < n && !fmpz_is_one(gamma); ++i) {
        const fmpz_poly_struct* c = row[i].second.poly;
        if (c->length != 0) {
            fmpz_gcd(gamma, gamma, c->coeffs + c->length - 1);
        }
    }
    fmpz_poly_struct* g = scratch.g.poly;
    if (!lift_candidate(image, gamma, g)) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const fmpz_poly_struct* c = row[i].second.poly;
        if (c->length != 0 &&
            !short_poly::divides(scratch.quotients[i].poly, c, g, scratch.remainder.poly)) {
            return false;
        }
    }
    fmpz* content = scratch.content;
    fmpz_zero(content);
    for (std::size_t i = 0; i < n && !fmpz_is_one(content); ++i) {
        const fmpz_poly_struct* q = scratch.quotients[i].poly;
        if (row[i].second.poly->length != 0) {
            short_poly::content_chained(content, q->coeffs, q->length);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        fmpz_poly_struct* c = row[i].second.poly;
        if (c->length == 0) {
            continue;
        }
        fmpz_poly_swap(c, scratch.quotients[i].poly);
        if (!fmpz_is_one(content)) {
            short_poly::scalar_divexact(c, c, content);
        }
    }
    return true;
}

// Position of the non-zero coefficient of index k in row[0, n), or n.
std::size_t find_key(const Term* row, std::size_t n, int k) {
    const Term* const it = std::lower_bound(
        row, row + n, k, [](const Term& t, int key) { return precedes(t.first, key); });
    return it != row + n && it->first == k && it->second.poly->length != 0
               ? static_cast<std::size_t>(it - row)
               : n;
}

// Divides every coefficient by the gcd of all of them.  The gcd does not
// depend on the order it is taken in, so the two shortest coefficients go in
// first (the running gcd then drops to a constant or to 1 soonest, and the
// first Euclid is the cheapest), the others after them in row order.  Once
// the gcd is 1 it stays 1, so the remaining coefficients are not looked at
// and nothing is divided.  A coefficient that the running gcd g divides
// leaves g as it is (g has a positive leading coefficient), and the exact
// division that proves it also yields the quotient needed at the end; only a
// coefficient that g does not divide takes a gcd, after which the quotients
// found so far are stale.  An all-zero row (gcd zero) is left as it is.
//
// coprime: on entry, coefficients the caller knows to have a constant gcd
// (then the gcd is the integer content, and no polynomial gcd is tried); on
// return, such coefficients of the normalised row, for its next
// normalisation.  The modular proof yields them: the coefficients that
// changed its running gcd (or first kept the degree) prove it alone.  The
// row's leading term, its last, is mostly the next one eliminated from it,
// which would break a proof resting on it, so it comes last of all: the
// proof then rests on the others whenever they suffice.
//
// hint: when coprime is empty, coefficients to take first in place of the
// two shortest (what is left of the row's previous proof).
__attribute__((noinline)) void normalise(Term* row, std::size_t n, Scratch& scratch,
                                        CoprimeKeys& coprime, const CoprimeKeys& hint) {
    std::size_t first = n;
    std::size_t second = n;
    slong shortest = 0;
    slong next = 0;
    for (std::size_t i = 0; i + 1 < n && coprime.size == 0; ++i) {
        const slong len = row[i].second.poly->length;
        if (len == 0) {
            continue;
        }
        if (first == n || len < shortest) {
            second = first;
            next = shortest;
            first = i;
            shortest = len;
            if (len == 1) {
                break;  // none is shorter
            }
        } else if (second == n || len < next) {
            second = i;
            next = len;
        }
    }
    if (first == n && coprime.size == 0 && n != 0 && row[n - 1].second.poly->length != 0) {
        first = n - 1;
        shortest = row[n - 1].second.poly->length;
    }
    if (first == n && coprime.size == 0) {
        return;
    }
    if (coprime.size == 0 && shortest > 1 && hint.size != 0) {
        // The hinted coefficients take the places of the two shortest (one
        // hint: the hint, then the shortest).
        const std::size_t h = find_key(row, n, hint.keys[0]);
        const std::size_t h2 = hint.size > 1 ? find_key(row, n, hint.keys[1]) : n;
        if (h != n && h2 != n) {
            first = h;
            second = h2;
        } else if (h != n && h != first) {
            second = first;
            first = h;
        }
    }
    // Calls visit(c, i) for the non-zero coefficients, the two shortest
    // first and then in row order, which leaves the leading term last, until
    // it returns true; true when it did.
    auto each = [&](auto&& visit) {
        if (visit(row[first].second.poly, first)) {
            return true;
        }
        if (second != n && visit(row[second].second.poly, second)) {
            return true;
        }
        for (std::size_t i = 0; i < n; ++i) {
            fmpz_poly_struct* c = row[i].second.poly;
            if (i != first && i != second && c->length != 0 && visit(c, i)) {
                return true;
            }
        }
        return false;
    };

    bool constant = coprime.size != 0;
    if (!constant && shortest == 1) {
        constant = true;
        coprime.size = 1;
        coprime.keys[0] = row[first].first;
    } else if (!constant) {
        ModularGcd modular(scratch);
        unsigned members = 0;
        constant = each([&](const fmpz_poly_struct* c, std::size_t i) {
            const slong length = modular.gcd_length();
            const bool kept = modular.lead_kept();
            const bool proven = modular.add(c);
            if (c->length == 1) {
                // A non-zero constant proves it alone.
                members = 1;
                coprime.keys[0] = row[i].first;
            } else if (modular.gcd_length() != length || modular.lead_kept() != kept) {
                if (members < 4) {
                    coprime.keys[members] = row[i].first;
                }
                ++members;
            }
            return proven;
        });
        coprime.size = constant && members <= 4 ? static_cast<unsigned char>(members) : 0;
        if (constant) {
            scratch.gcd_image.clear();
        } else {
            modular.save_image(scratch.gcd_image);
        }
    }
    if (constant) {
        // The gcd is the positive integer gcd g of all the integer
        // coefficients.  It is mostly 1, but in rows of highly composite
        // numbers the proof often comes late, from a small coefficient of
        // some polynomial: products of factors (d - a) have small leading
        // and large constant coefficients.  So the leading coefficients go
        // first: one of them ±1 settles it without arithmetic, and their gcd
        // is mostly 1 already; only then do the other coefficients follow.
        for (std::size_t i = 0; i < n; ++i) {
            const fmpz_poly_struct* c = row[i].second.poly;
            if (c->length != 0 && fmpz_is_pm1(c->coeffs + c->length - 1)) {
                return;
            }
        }
        // g: the gcd of the leading coefficients, then of all of them.
        fmpz* g = scratch.integer_gcd;
        fmpz_zero(g);
        for (std::size_t i = 0; i < n; ++i) {
            const fmpz_poly_struct* c = row[i].second.poly;
            if (c->length != 0) {
                short_poly::content_chained(g, c->coeffs + c->length - 1, 1);
                if (fmpz_is_one(g)) {
                    return;
                }
            }
        }
        bool one = false;
        for (std::size_t i = 0; i < n && !one; ++i) {
            const fmpz_poly_struct* c = row[i].second.poly;
            const slong rest = c->length - 1;  // the leading coefficient is in g
            if (rest <= 0) {
                continue;
            }
            if (COEFF_IS_MPZ(*g)) {
                // A large g: FLINT's chained content, which takes gcds of
                // the large numbers in the order that keeps them cheapest.
                _fmpz_vec_content_chained(g, c->coeffs, rest, g);
            } else {
                short_poly::content_chained(g, c->coeffs, rest);
            }
            one = fmpz_is_one(g) != 0;
        }
        if (one) {
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            fmpz_poly_struct* c = row[i].second.poly;
            if (c->length != 0) {
                short_poly::scalar_divexact(c, c, g);
            }
        }
        return;
    }

    coprime.size = 0;
    if (scratch.quotients.size() < n) {
        scratch.quotients.resize(n);
    }
    if (divide_by_lifted_gcd(row, n, scratch)) {
        return;
    }
    // quotient_of[i]: the generation of g that quotients[i] is the quotient
    // by; 0 = none.  g's generation goes up whenever g changes.
    std::vector<unsigned>& quotient_of = scratch.quotient_of;
    quotient_of.assign(n, 0);
    unsigned generation = 1;

    fmpz_poly_struct* g = scratch.g.poly;
    // The gcd of one coefficient alone is that coefficient with a positive
    // leading coefficient.
    fmpz_poly_set(g, row[first].second.poly);
    if (fmpz_sgn(fmpz_poly_lead(g)) < 0) {
        fmpz_poly_neg(g, g);
    }
    const bool one = each([&](fmpz_poly_struct* c, std::size_t i) {
        if (i == first) {
            return false;
        }
        if (fmpz_poly_length(g) == 1) {
            // A constant g: only the integer content of c matters.
            short_poly::content_chained(g->coeffs, c->coeffs, c->length);
            ++generation;
        } else if (short_poly::divides(scratch.quotients[i].poly, c, g, scratch.remainder.poly)) {
            quotient_of[i] = generation;
        } else {
            fmpz_poly_gcd(scratch.product.poly, g, c);
            fmpz_poly_swap(g, scratch.product.poly);
            ++generation;
        }
        return fmpz_poly_is_one(g) != 0;
    });
    if (one || fmpz_poly_is_one(g)) {
        return;
    }
    const bool constant_g = fmpz_poly_length(g) == 1;
    for (std::size_t i = 0; i < n; ++i) {
        fmpz_poly_struct* c = row[i].second.poly;
        if (c->length == 0) {
            continue;
        }
        if (quotient_of[i] == generation) {
            fmpz_poly_swap(c, scratch.quotients[i].poly);
        } else if (constant_g) {
            short_poly::scalar_divexact(c, c, g->coeffs);
        } else {
            fmpz_poly_div(scratch.product.poly, c, g);
            fmpz_poly_swap(c, scratch.product.poly);
        }
    }
}

// res = a * m (res is neither of them), by the scalar routine when either is
// a non-zero constant (a common multiplier, and many coefficients of the
// rows), and in machine words when both are short with small coefficients,
// which skips the general product's dispatch; FLINT's product otherwise.
inline void multiply(fmpz_poly_struct* res, const fmpz_poly_struct* a, const fmpz_poly_struct* m) {
    if (m->length == 1) {
        short_poly::scalar_mul(res, a, m->coeffs);
    } else if (a->length == 1) {
        short_poly::scalar_mul(res, m, a->coeffs);
    } else if (!short_poly::mul_sub_words(res, nullptr, a, m)) {
        fmpz_poly_mul(res, a, m);
    }
}

// The gcd c of the integer contents of a and b; b is looked at only when
// a's content is not 1 (a, a pivot's coefficient, mostly is primitive).
// When c is not 1, a and b are divided by it into scratch.u and scratch.q
// (either may be one of them already) and then point there.
const fmpz* divide_out_content(const fmpz_poly_struct*& a, const fmpz_poly_struct*& b,
                               Scratch& scratch) {
    fmpz* c = scratch.integer_gcd;
    fmpz_zero(c);
    short_poly::content_chained(c, a->coeffs, a->length);
    if (!fmpz_is_one(c)) {
        short_poly::content_chained(c, b->coeffs, b->length);
    }
    if (!fmpz_is_one(c)) {
        short_poly::scalar_divexact(scratch.u.poly, a, c);
        short_poly::scalar_divexact(scratch.q.poly, b, c);
        a = scratch.u.poly;
        b = scratch.q.poly;
    }
    return c;
}

// Divides u and q by their common factor h (with a positive leading
// coefficient): u and q then point to u / h and q / h, in the scratch.
void divide_out_common_factor(const fmpz_poly_struct*& u, const fmpz_poly_struct*& q,
                              Scratch& scratch) {
    // A common factor h of u and q would only be divided out again by the
    // normalisation: with h's leading coefficient positive, the gcd of
    // u*eq - q*p is h times the gcd of (u/h)*eq - (q/h)*p, the same terms
    // cancel, and the normalised rows are equal.  Dividing it out first keeps
    // every product and gcd below smaller.
    auto is_unit = [](const fmpz_poly_struct* a) {
        return a->length == 1 && fmpz_is_pm1(a->coeffs);
    };
    bool constant_h = false;
    scratch.gcd_image.clear();
    if (!fmpz_poly_is_zero(u) && !fmpz_poly_is_zero(q)) {
        if (is_unit(u) || is_unit(q)) {
            // h = 1: nothing to divide out.
        } else if (short_poly::divides(scratch.q.poly, q, u, scratch.remainder.poly)) {
            // Mostly u divides q (a pivot's coefficient, often an integer,
            // and a multiple of it): then h is u up to sign, u / h = ±1 and
            // q / h = ±(q / u), with the sign of u's leading coefficient.
            fmpz_poly_struct* unit = scratch.u.poly;
            if (fmpz_sgn(fmpz_poly_lead(u)) < 0) {
                fmpz_poly_set_si(unit, -1);
                short_poly::neg(scratch.q.poly, scratch.q.poly);
            } else {
                fmpz_poly_one(unit);
            }
            u = unit;
            q = scratch.q.poly;
            return;
        } else {
            ModularGcd modular(scratch);
            constant_h = modular.add(u) || modular.add(q);
            if (!constant_h) {
                modular.save_image(scratch.gcd_image);
            }
        }
    }
    if (constant_h) {
        divide_out_content(u, q, scratch);
    } else if (!is_unit(u) && !is_unit(q)) {
        // One pivot eliminates its integral from many equations in turn, and
        // their q mostly share the same factor h with its u.  The last such
        // h (and u / h) is kept: when u is that u again and h divides q,
        // gcd(u, q) = h * gcd(u / h, q / h), and the modular test mostly
        // proves the second factor an integer.
        FactorOfPivot& last = scratch.factor_of_pivot;
        fmpz_poly_struct* h = scratch.h.poly;
        bool found = false;
        if (last.valid && !fmpz_poly_is_zero(u) && !fmpz_poly_is_zero(q) &&
            fmpz_poly_equal(u, last.u.poly) &&
            short_poly::divides(scratch.q.poly, q, last.h.poly, scratch.remainder.poly)) {
            ModularGcd modular(scratch);
            if (modular.add(last.u_over_h.poly) || modular.add(scratch.q.poly)) {
                found = true;
                u = last.u_over_h.poly;
                q = scratch.q.poly;
                divide_out_content(u, q, scratch);
            }
        }
        if (!found) {
            // h from its image modulo P when the divisions confirm it,
            // otherwise from FLINT's gcd.
            fmpz* gamma = scratch.integer_gcd;
            bool lifted = false;
            if (scratch.gcd_image.size() >= 2) {
                fmpz_gcd(gamma, fmpz_poly_lead(u), fmpz_poly_lead(q));
                lifted = lift_candidate(scratch.gcd_image, gamma, h) &&
                         short_poly::divides(scratch.u.poly, u, h, scratch.remainder.poly) &&
                         short_poly::divides(scratch.q.poly, q, h, scratch.remainder.poly);
            }
            if (lifted) {
                const fmpz_poly_struct* u_over_h = scratch.u.poly;
                const fmpz_poly_struct* q_over_h = scratch.q.poly;
                fmpz_poly_scalar_mul_fmpz(h, h, divide_out_content(u_over_h, q_over_h, scratch));
            } else {
                fmpz_poly_gcd(h, u, q);
            }
            if (!fmpz_poly_is_zero(h) && !fmpz_poly_is_one(h)) {
                if (!lifted) {
                    fmpz_poly_div(scratch.u.poly, u, h);
                    fmpz_poly_div(scratch.q.poly, q, h);
                }
                if (fmpz_poly_length(h) > 1 && !fmpz_poly_is_zero(u) && !fmpz_poly_is_zero(q)) {
                    fmpz_poly_set(last.u.poly, u);
                    fmpz_poly_set(last.h.poly, h);
                    fmpz_poly_set(last.u_over_h.poly, scratch.u.poly);
                    last.valid = true;
                }
                u = scratch.u.poly;
                q = scratch.q.poly;
            }
        }
    }
}

// Sets the row's length to n.  The coefficients of terms dropped at the end
// keep their storage in the scratch, and terms added at the end take theirs
// from there: every elimination drops the eliminated term and most add
// others, so storage changes hands instead of being freed and allocated.
void resize_row(Row& row, std::size_t n, Scratch& scratch) {
    std::vector<FlintPoly>& spare = scratch.spare;
    const std::size_t m = row.size();
    if (n < m) {
        for (std::size_t i = n; i < m && spare.size() < Scratch::max_spare; ++i) {
            const slong alloc = row[i].second.poly->alloc;
            if (alloc != 0 && alloc <= Scratch::spare_alloc) {
                spare.push_back(std::move(row[i].second));
            }
        }
        row.resize(n);
    } else if (n > m) {
        row.resize(n);
        for (std::size_t i = m; i < n && !spare.empty(); ++i) {
            std::swap(*row[i].second.poly, *spare.back().poly);
            spare.pop_back();
        }
    }
}

// Moves a term to another place in a row; the term that was there takes
// its place, to be overwritten or dropped later.
inline void move_term(Term& to, Term& from) {
    to.first = from.first;
    std::swap(*to.second.poly, *from.second.poly);
}

// Where each term of p meets eq, both in row order: places[i] is the place
// in eq of p[i]'s index, or of the first term after it.  The walk goes from
// the ends of the rows, where both hold their leading terms, so it stops at
// the pivot's first term and leaves the part of eq before it alone.  The
// coefficients of the terms they share are requested from memory on the
// way, so that they arrive together instead of one after another as the
// arithmetic reaches them.  places has room for p.size() entries.
void find_places(const Row& eq, const Row& p, std::size_t* places) {
    const Term* const e = eq.data();
    const std::size_t m = eq.size();
    std::size_t j = m;
    for (std::size_t i = p.size(); i-- > 0;) {
        const int k = p[i].first;
        while (j > 0 && !precedes(e[j - 1].first, k)) {
            --j;
        }
        // The terms before place j precede k, the one at j (if any) does not.
        places[i] = j;
        if (j < m && e[j].first == k) {
            __builtin_prefetch(e[j].second.poly->coeffs);
        }
    }
}

// Room for p.size() places in the scratch.
std::size_t* place_buffer(const Row& p, Scratch& scratch) {
    if (scratch.places.size() < p.size()) {
        scratch.places.resize(p.size());
    }
    return scratch.places.data();
}

// eq - q * p over every index but s, formed in eq itself (the combination
// for u = 1; the caller handles u = -1 by the sign marks).  The terms of eq
// alone keep their coefficients, and most of them their places: a term
// moves only by the number of terms added and dropped before it, in at most
// two sweeps, with no pass over the row's coefficients.  eq must hold a term
// that p does not, so that the combination does not vanish.  Returns its
// number of terms.
std::size_t combine_in_place(Row& eq, int s, const Row& p, const fmpz_poly_struct* q, bool q_one,
                             const fmpz_poly_struct* minus_q, Scratch& scratch) {
    Row& slots = scratch.merged;
    if (slots.size() < p.size()) {
        slots.resize(p.size());
    }
    // The changes in ascending order of place: (i, k) inserts slots[k]
    // before eq[i], (i, -1) drops eq[i].
    std::vector<std::pair<std::size_t, int>>& change_buffer = scratch.changes;
    if (change_buffer.size() < p.size()) {
        change_buffer.resize(p.size());  // at most one change per pivot term
    }
    std::pair<std::size_t, int>* const changes = change_buffer.data();
    std::size_t changed = 0;
    fmpz_poly_struct* product = scratch.product.poly;
    const std::size_t m = eq.size();
    Term* e = eq.data();
    // First the places, with the shared coefficients requested, then the
    // arithmetic.
    std::size_t* const places = place_buffer(p, scratch);
    find_places(eq, p, places);
    const Term* const pt = p.data();
    const std::size_t pn = p.size();
    int inserted = 0;
    long shift = 0;
    for (std::size_t i = 0; i < pn; ++i) {
        const Term& t = pt[i];
        const int k = t.first;
        const std::size_t j = places[i];
        if (j < m && e[j].first == k) {
            if (k != s) {
                // Shared: eq[k] - q * p[k], dropped when it cancels.
                const fmpz_poly_struct* qp = t.second.poly;
                fmpz_poly_struct* c = e[j].second.poly;
                if (q_one) {
                    short_poly::sub(c, c, qp);
                } else if (q->length == 1) {
                    short_poly::submul_scalar(c, qp, q->coeffs);
                } else if (qp->length == 1) {
                    short_poly::submul_scalar(c, q, qp->coeffs);
                } else if (!short_poly::mul_sub_words(c, c, qp, q)) {
                    fmpz_poly_mul(product, qp, q);
                    short_poly::sub(c, c, product);
                }
                if (c->length == 0) {
                    changes[changed++] = {j, -1};
                    --shift;
                }
            } else {
                changes[changed++] = {j, -1};
                --shift;
            }
        } else {
            // Pivot only: -(q * p[k]).
            fmpz_poly_struct* c = slots[static_cast<std::size_t>(inserted)].second.poly;
            slots[static_cast<std::size_t>(inserted)].first = k;
            if (q_one) {
                short_poly::neg(c, t.second.poly);
            } else {
                multiply(c, t.second.poly, minus_q);
            }
            changes[changed++] = {j, inserted++};
            ++shift;
            scratch.added.push_back(k);
        }
    }
    const std::size_t n = m + static_cast<std::size_t>(shift);  // shift >= -m
    if (n > m) {
        resize_row(eq, n, scratch);
        e = eq.data();
    }
    // The runs between changes move by the changes before them: those moving
    // towards the front from the front, the others from the back, so that
    // no term is overwritten before it has moved (a run's new place can only
    // reach into runs moving the same way).
    shift = 0;
    std::size_t begin = 0;
    for (std::size_t c = 0; c < changed; ++c) {
        const auto [at, slot] = changes[c];
        if (shift < 0) {
            for (std::size_t i = begin; i < at; ++i) {
                move_term(e[i + shift], e[i]);
            }
        }
        shift += slot < 0 ? -1 : 1;
        begin = slot < 0 ? at + 1 : at;
    }
    if (shift < 0) {
        for (std::size_t i = begin; i < m; ++i) {
            move_term(e[i + shift], e[i]);
        }
    }
    std::size_t end = m;
    for (std::size_t c = changed; c-- > 0;) {
        const auto [at, slot] = changes[c];
        begin = slot < 0 ? at + 1 : at;
        if (shift > 0) {
            for (std::size_t i = end; i-- > begin;) {
                move_term(e[i + shift], e[i]);
            }
        }
        shift -= slot < 0 ? -1 : 1;
        end = at;
    }
    // The new terms go into the places left for them.
    shift = 0;
    for (std::size_t c = 0; c < changed; ++c) {
        const auto [at, slot] = changes[c];
        if (slot < 0) {
            --shift;
        } else {
            move_term(e[at + shift], slots[static_cast<std::size_t>(slot)]);
            ++shift;
        }
    }
    resize_row(eq, n, scratch);
    return n;
}

// The same with the keys as a row keeps them: on entry proven keys or a
// hint, on return the keys of the new proof.
void normalise(Term* row, std::size_t n, Scratch& scratch, CoprimeKeys& keys) {
    CoprimeKeys hint;
    if (!keys.proven) {
        hint = keys;
        keys = CoprimeKeys();
    }
    normalise(row, n, scratch, keys, hint);
    keys.proven = keys.size != 0;
}

// Whether a coefficient of row[0, n) is a big integer.
bool has_big_coefficient(const Term* row, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const fmpz_poly_struct* c = row[i].second.poly;
        for (slong k = 0; k < c->length; ++k) {
            if (COEFF_IS_MPZ(c->coeffs[k])) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void normalise_pending(Row& row, Scratch& scratch) {
    if (row.pending) {
        normalise(row.data(), row.size(), scratch, row.coprime);
        row.pending = false;
    }
}

Outcome eliminate(Row& eq, int s, const Row& p, Scratch& scratch, Normalisation normalisation) {
    // s leads the pivot and the equation in most calls.
    const std::size_t ps = !p.empty() && lead_index(p) == s ? p.size() - 1 : find_term(p, s);
    const std::size_t es = lead_index(eq) == s ? eq.size() - 1 : find_term(eq, s);
    const fmpz_poly_struct* u = ps < p.size() ? p[ps].second.poly : scratch.zero.poly;
    const fmpz_poly_struct* q = eq[es].second.poly;
    divide_out_common_factor(u, q, scratch);
    // The formula runs on the stored terms, whatever the rows' signs: with
    // eq = se * E and p = sp * P, u*eq - q*p = se * sp * (P[s]*E - E[s]*P).
    // u = -1 is common (many pivot rows hold their integral with coefficient
    // -1), and then P[s]*E - E[s]*P = -(E - (-q)*P): the combination with
    // u = 1 and q' = -q, stored with the sign flipped, so that eq's terms
    // move over unchanged and a shared term takes one product fewer.
    const bool u_minus_one = u->length == 1 && fmpz_equal_si(u->coeffs, -1);
    const bool u_one = u_minus_one || fmpz_poly_is_one(u) != 0;
    // -q multiplies the terms of the pivot alone: one negation instead of
    // one per term.  For u = -1 the scratch holds q' = -q, and -q' is q.
    const fmpz_poly_struct* minus_q = scratch.minus_q.poly;
    if (u_minus_one) {
        short_poly::neg(scratch.minus_q.poly, q);
        minus_q = q;
        q = scratch.minus_q.poly;
    }
    const bool q_one = fmpz_poly_is_one(q) != 0;
    if (!u_minus_one && !q_one && p.size() > (ps < p.size() ? 1U : 0U)) {
        short_poly::neg(scratch.minus_q.poly, q);
    }
    fmpz_poly_struct* product = scratch.product.poly;

    scratch.added.clear();
    // Normalises the combination in row[0, n), now or deferred, and sets
    // eq's marks.
    auto finish = [&](Term* row, std::size_t n) {
        if (n == 1) {
            fmpz_poly_one(row[0].second.poly);
            eq.negated = false;
            eq.coprime.size = 1;
            eq.coprime.proven = true;
            eq.coprime.keys[0] = row[0].first;
            eq.pending = false;
            return;
        }
        // With u = ±1 the terms of eq alone keep their coefficients up to
        // sign, so coefficients of eq known to have a constant gcd still
        // have one when none of them is a term of the pivot (the pivot holds
        // s, as u is not zero).
        // When the pivot holds some of them, the proof is broken; the others
        // keep their coefficients, which brought the running gcd down in the
        // old proof and mostly do so again, so they go first in the new one.
        CoprimeKeys kept;
        if (u_one) {
            const CoprimeKeys& keys = eq.coprime;
            bool touched = false;
            for (unsigned i = 0; i < keys.size; ++i) {
                if (find_term(p, keys.keys[i]) == p.size()) {
                    kept.keys[kept.size++] = keys.keys[i];
                } else {
                    touched = true;
                }
            }
            kept.proven = keys.proven && !touched;
        }
        // A deferred normalisation waits for the row's next use as a pivot
        // or its last elimination; the row's gcd is mostly 1, and a row
        // eliminated many times would otherwise prove that every time.  A
        // row whose coefficients were all multiplied by u != ±1 is
        // normalised now if it holds big integers: there a common factor
        // left in would make every later product dearer.
        const bool now = normalisation == Normalisation::now ||
                         (!u_one && has_big_coefficient(row, n));
        if (now) {
            normalise(row, n, scratch, kept);
        }
        eq.pending = !now;
        eq.coprime = kept;
        eq.negated = eq.negated != (p.negated != u_minus_one);
    };
    if (u_one && eq.size() > p.size()) {
        // Mostly a long equation and a short pivot: the combination is formed
        // in the equation itself.  With more terms than the pivot, the
        // equation holds one the pivot does not, so it cannot vanish.
        finish(eq.data(), combine_in_place(eq, s, p, q, q_one, minus_q, scratch));
        return Outcome::combined;
    }

    // The combination is written into the slots of the merge buffer, whose
    // coefficients keep their storage from earlier combinations, so products
    // mostly land in memory that is already there.
    Row& slots = scratch.merged;
    if (slots.size() < p.size() + eq.size()) {
        slots.resize(p.size() + eq.size());
    }
    Term* const out = slots.data();
    std::size_t n = 0;

    // The coefficients of eq the merge reads are requested first, so that
    // their misses overlap: all of them when they are multiplied by u, those
    // the pivot shares otherwise.
    if (!u_one) {
        for (const Term& t : eq) {
            __builtin_prefetch(t.second.poly->coeffs);
        }
    } else {
        find_places(eq, p, place_buffer(p, scratch));
    }

    // One merge of the two rows, skipping s in both.  eq itself is
    // only touched (its coefficients moved out) when a term of eq survives
    // into the result, so a combination that vanishes leaves eq intact.
    // Pivot only: -(q * p[k]), kept even when zero.
    auto pivot_only = [&](const Term& t) {
        Term& o = out[n++];
        o.first = t.first;
        if (q_one) {
            short_poly::neg(o.second.poly, t.second.poly);
        } else {
            multiply(o.second.poly, t.second.poly, minus_q);
        }
        scratch.added.push_back(t.first);
    };
    // Equation only: eq[k] * u, kept even when zero.
    auto eq_only = [&](Term& t) {
        Term& o = out[n++];
        o.first = t.first;
        if (u_one) {
            // The coefficient itself moves; eq is rewritten below.
            std::swap(*o.second.poly, *t.second.poly);
        } else {
            multiply(o.second.poly, t.second.poly, u);
        }
    };
    const Term* pi = p.data();
    const Term* const pe = pi + p.size();
    Term* ei = eq.data();
    Term* const ee = ei + eq.size();
    while (pi != pe && ei != ee) {
        const int kp = pi->first;
        const int ke = ei->first;
        if (precedes(kp, ke)) {
            pivot_only(*pi++);
        } else if (precedes(ke, kp)) {
            if (ke != s) {
                eq_only(*ei);
            }
            ++ei;
        } else {
            if (ke != s) {
                // Shared: u * eq[k] - q * p[k], dropped when it cancels.
                Term& o = out[n];
                const fmpz_poly_struct* qp = pi->second.poly;
                if (!q_one) {
                    multiply(product, qp, q);
                    qp = product;
                }
                if (u_one) {
                    short_poly::sub(o.second.poly, ei->second.poly, qp);
                } else {
                    multiply(o.second.poly, ei->second.poly, u);
                    short_poly::sub(o.second.poly, o.second.poly, qp);
                }
                if (!fmpz_poly_is_zero(o.second.poly)) {
                    o.first = ke;
                    ++n;
                }
            }
            ++pi;
            ++ei;
        }
    }
    for (; pi != pe; ++pi) {
        pivot_only(*pi);
    }
    for (; ei != ee; ++ei) {
        if (ei->first != s) {
            eq_only(*ei);
        }
    }

    if (n == 0) {
        return Outcome::vanished;
    }
    finish(out, n);
    // The terms change places with eq's: eq receives the combination, and
    // its old coefficients' storage stays in the slots for the next one.
    if (eq.size() < n) {
        resize_row(eq, n, scratch);
    }
    Term* const e = eq.data();
    for (std::size_t i = 0; i < n; ++i) {
        e[i].first = out[i].first;
        std::swap(*e[i].second.poly, *out[i].second.poly);
    }
    resize_row(eq, n, scratch);
    return Outcome::combined;
}

std::vector<Row> replace_rows(int s, std::vector<Row> rows, const Host& host) {
    std::vector<Row> result;
    if (rows.size() < 2) {
        return result;
    }
    result.reserve(rows.size() - 1);
    const Row& pivot = rows.front();
    ScratchLease lease;
    EliminationChecks elimination_check(host.check);
    for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
        elimination_check();
        if (find_term(*row, s) == row->size() ||
            eliminate(*row, s, pivot, lease.scratch) == Outcome::combined) {
            settle(*row);
            result.push_back(std::move(*row));
        }
    }
    return result;
}

}  // namespace ibp_core

IbpSystem replace_sint(int s, const IbpSystem& ibps) { return replace_sint(s, ibps, {}); }

IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check) {
    using namespace ibp_core;
    std::vector<Row> rows;
    rows.reserve(ibps.size());
    for (const Ibp& eq : ibps) {
        rows.push_back(to_row(eq));
    }
    std::vector<Row> reduced = replace_rows(s, std::move(rows), Host{check, {}});
    IbpSystem result;
    result.reserve(reduced.size());
    for (Row& row : reduced) {
        result.push_back(to_ibp(std::move(row)));
    }
    return result;
}
