#include <algorithm>

#include <flint/fmpz_vec.h>

#include "ibp/core.h"
#include "ibp/normalise.h"
#include "poly/modular_gcd.h"
#include "poly/short_poly_ops.h"

namespace ibp_core {

using modular_gcd::lift_candidate;
using modular_gcd::ModularGcd;

namespace {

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

}  // namespace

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
        ModularGcd modular(scratch.mod_buf);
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

void normalise_pending(Row& row, Scratch& scratch) {
    if (row.pending) {
        normalise(row.data(), row.size(), scratch, row.coprime);
        row.pending = false;
    }
}

}  // namespace ibp_core
