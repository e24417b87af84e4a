#include <algorithm>

#include <flint/fmpz_vec.h>

#include "ibp/core.h"

namespace ibp_core {

Row to_row(const Ibp& eq) {
    Row row;
    row.reserve(eq.size());
    for (const auto& [k, c] : eq) {
        row.emplace_back(k, c);
    }
    return row;
}

Row to_row(Ibp&& eq) {
    Row row;
    row.reserve(eq.size());
    for (auto& [k, c] : eq) {
        row.emplace_back(k, std::move(c));
    }
    eq.clear();
    return row;
}

Ibp to_ibp(Row&& row) {
    Ibp eq;
    for (auto& [k, c] : row) {
        eq.emplace_hint(eq.end(), k, std::move(c));
    }
    row.clear();
    return eq;
}

std::size_t find_term(const Row& row, int k) {
    const auto it = std::lower_bound(row.begin(), row.end(), k,
                                     [](const Term& t, int key) { return t.first < key; });
    return it != row.end() && it->first == k ? static_cast<std::size_t>(it - row.begin())
                                             : row.size();
}

namespace {

// Whether the gcd of the given non-zero polynomials is a constant.  Reduced
// modulo a prime P, the gcd h of a set of polynomials divides each of them,
// and when P does not divide the leading coefficient of one of them it does
// not divide that of h either, so h keeps its degree modulo P.  A gcd of
// degree 0 modulo P therefore proves that h has degree 0.  The test costs
// word-size arithmetic only: Euclid's algorithm by FLINT's remainder routine
// (which needs no heap memory at these lengths), in reused buffers; when it
// fails the caller takes exact gcds.
bool has_constant_gcd(const std::vector<const fmpz_poly_struct*>& polys, Scratch& scratch) {
    for (const fmpz_poly_struct* c : polys) {
        if (fmpz_poly_length(c) == 1) {
            return true;
        }
    }
    nmod_t mod;
    nmod_init(&mod, Scratch::prime);
    // The running gcd is in buffer a, of length la; b and r are free.
    int a = 0;
    int b = 1;
    int r = 2;
    slong la = 0;
    bool lead_kept = false;
    for (std::size_t n = 0; n < polys.size(); ++n) {
        const fmpz_poly_struct* c = polys[n];
        const auto need = static_cast<std::size_t>(c->length);
        if (scratch.mod_buf[0].size() < need) {
            // The three buffers always have the same size.
            for (std::vector<mp_limb_t>& buf : scratch.mod_buf) {
                buf.resize(need);
            }
        }
        mp_limb_t* pb = scratch.mod_buf[b].data();
        _fmpz_vec_get_nmod_vec(pb, c->coeffs, c->length, mod);
        slong lb = c->length;
        while (lb > 0 && pb[lb - 1] == 0) {
            --lb;
        }
        if (lb == c->length) {
            lead_kept = true;
        }
        // a <- gcd(a, b), up to a unit.
        if (la < lb) {
            std::swap(a, b);
            std::swap(la, lb);
        }
        while (lb > 0) {
            if (lb == 1) {
                // A non-zero constant divides everything.
                std::swap(a, b);
                la = 1;
                break;
            }
            mp_limb_t* pr = scratch.mod_buf[r].data();
            _nmod_poly_rem(pr, scratch.mod_buf[a].data(), la, scratch.mod_buf[b].data(), lb, mod);
            slong lr = lb - 1;
            while (lr > 0 && pr[lr - 1] == 0) {
                --lr;
            }
            // (a, b, r) <- (b, r, a)
            const int spent = a;
            a = b;
            b = r;
            r = spent;
            la = lb;
            lb = lr;
        }
        if (lead_kept && la == 1) {
            return true;
        }
    }
    return false;
}

// Divides every coefficient by the gcd of all of them.  The gcd does not
// depend on the order it is taken in, so the coefficients go in by ascending
// length, the short ones first: the running gcd then drops to a constant or
// to 1 soonest.  Once it is 1 it stays 1, so the remaining coefficients are
// not looked at and nothing is divided.  A coefficient that the running gcd
// g divides leaves g as it is (g has a positive leading coefficient), and
// the exact division that proves it also yields the quotient needed at the
// end; only a coefficient that g does not divide takes a gcd, after which
// the quotients found so far are stale.  An all-zero row (gcd zero) is left
// as it is.
__attribute__((noinline)) void normalise(Row& row, Scratch& scratch) {
    // Sort keys: the length in the high half, the position in the low half,
    // so that plain integer order is by length and, among equal lengths, by
    // position (a stable order by length).
    std::vector<std::uint64_t>& order = scratch.order;
    order.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
        const fmpz_poly_struct* c = row[i].second.poly;
        if (c->length != 0) {
            order.push_back(static_cast<std::uint64_t>(c->length) << 32 | i);
        }
    }
    if (order.empty()) {
        return;
    }
    if (order.size() > 32) {
        std::sort(order.begin(), order.end());
    } else {
        // Insertion sort for the usual short rows.
        for (std::size_t n = 1; n < order.size(); ++n) {
            const std::uint64_t key = order[n];
            std::size_t m = n;
            for (; m > 0 && key < order[m - 1]; --m) {
                order[m] = order[m - 1];
            }
            order[m] = key;
        }
    }
    for (std::uint64_t& key : order) {
        key &= 0xffffffffU;
    }
    std::vector<const fmpz_poly_struct*>& polys = scratch.polys;
    polys.clear();
    for (const std::size_t i : order) {
        polys.push_back(row[i].second.poly);
    }
    if (has_constant_gcd(polys, scratch)) {
        // The gcd is the positive integer gcd of all contents.
        fmpz* g = scratch.integer_gcd;
        fmpz_zero(g);
        for (const std::size_t i : order) {
            const fmpz_poly_struct* c = row[i].second.poly;
            _fmpz_vec_content_chained(g, c->coeffs, c->length, g);
            if (fmpz_is_one(g)) {
                return;
            }
        }
        for (const std::size_t i : order) {
            fmpz_poly_scalar_divexact_fmpz(row[i].second.poly, row[i].second.poly, g);
        }
        return;
    }
    if (scratch.quotients.size() < row.size()) {
        scratch.quotients.resize(row.size());
    }
    // quotient_of[i]: the generation of g that quotients[i] is the quotient
    // by; 0 = none.  g's generation goes up whenever g changes.
    std::vector<unsigned>& quotient_of = scratch.quotient_of;
    quotient_of.assign(row.size(), 0);
    unsigned generation = 1;

    fmpz_poly_struct* g = scratch.g.poly;
    // The gcd of one coefficient alone is that coefficient with a positive
    // leading coefficient.
    fmpz_poly_set(g, row[order.front()].second.poly);
    if (fmpz_sgn(fmpz_poly_lead(g)) < 0) {
        fmpz_poly_neg(g, g);
    }
    for (std::size_t n = 1; n < order.size(); ++n) {
        if (fmpz_poly_is_one(g)) {
            return;
        }
        const std::size_t i = order[n];
        fmpz_poly_struct* c = row[i].second.poly;
        if (fmpz_poly_length(g) == 1) {
            // A constant g: only the integer content of c matters.
            _fmpz_vec_content(scratch.content, c->coeffs, c->length);
            fmpz_gcd(g->coeffs, g->coeffs, scratch.content);
            ++generation;
            continue;
        }
        if (fmpz_poly_divides(scratch.quotients[i].poly, c, g)) {
            quotient_of[i] = generation;
            continue;
        }
        fmpz_poly_gcd(scratch.product.poly, g, c);
        fmpz_poly_swap(g, scratch.product.poly);
        ++generation;
    }
    if (fmpz_poly_is_one(g)) {
        return;
    }
    const bool constant = fmpz_poly_length(g) == 1;
    for (const std::size_t i : order) {
        fmpz_poly_struct* c = row[i].second.poly;
        if (quotient_of[i] == generation) {
            fmpz_poly_swap(c, scratch.quotients[i].poly);
        } else if (constant) {
            fmpz_poly_scalar_divexact_fmpz(c, c, g->coeffs);
        } else {
            fmpz_poly_div(scratch.product.poly, c, g);
            fmpz_poly_swap(c, scratch.product.poly);
        }
    }
}

}  // namespace

Outcome eliminate(Row& eq, int s, const Row& p, Scratch& scratch) {
    const std::size_t ps = find_term(p, s);
    const std::size_t es = find_term(eq, s);
    const FlintPoly zero;
    const fmpz_poly_struct* u = ps < p.size() ? p[ps].second.poly : zero.poly;
    const fmpz_poly_struct* q = eq[es].second.poly;
    // A common factor h of u and q would only be divided out again by the
    // normalisation: with h's leading coefficient positive, the gcd of
    // u*eq - q*p is h times the gcd of (u/h)*eq - (q/h)*p, the same terms
    // cancel, and the normalised rows are equal.  Dividing it out first keeps
    // every product and gcd below smaller.
    scratch.polys.assign({u, q});
    if (!fmpz_poly_is_zero(u) && !fmpz_poly_is_zero(q) && has_constant_gcd(scratch.polys, scratch)) {
        fmpz* h = scratch.integer_gcd;
        _fmpz_vec_content(h, u->coeffs, u->length);
        _fmpz_vec_content(scratch.content, q->coeffs, q->length);
        fmpz_gcd(h, h, scratch.content);
        if (!fmpz_is_one(h)) {
            fmpz_poly_scalar_divexact_fmpz(scratch.u.poly, u, h);
            fmpz_poly_scalar_divexact_fmpz(scratch.q.poly, q, h);
            u = scratch.u.poly;
            q = scratch.q.poly;
        }
    } else {
        fmpz_poly_gcd(scratch.h.poly, u, q);
        if (!fmpz_poly_is_zero(scratch.h.poly) && !fmpz_poly_is_one(scratch.h.poly)) {
            fmpz_poly_div(scratch.u.poly, u, scratch.h.poly);
            fmpz_poly_div(scratch.q.poly, q, scratch.h.poly);
            u = scratch.u.poly;
            q = scratch.q.poly;
        }
    }
    const bool u_one = fmpz_poly_is_one(u) != 0;
    const bool q_one = fmpz_poly_is_one(q) != 0;
    fmpz_poly_struct* product = scratch.product.poly;
    // -q, for the terms of the pivot alone: one negation instead of one per term.
    fmpz_poly_struct* minus_q = scratch.minus_q.poly;
    if (!q_one && p.size() > (ps < p.size() ? 1U : 0U)) {
        fmpz_poly_neg(minus_q, q);
    }

    Row& out = scratch.merged;
    out.clear();
    out.reserve(p.size() + eq.size());
    scratch.added.clear();

    // One merge of the two ascending rows, skipping s in both.  eq itself is
    // only touched (its coefficients moved out) when a term of eq survives
    // into the result, so a combination that vanishes leaves eq intact.
    std::size_t i = 0;
    std::size_t j = 0;
    while (true) {
        if (i == ps) {
            ++i;
        }
        if (j == es) {
            ++j;
        }
        const bool more_p = i < p.size();
        const bool more_e = j < eq.size();
        if (!more_p && !more_e) {
            break;
        }
        if (more_p && (!more_e || p[i].first < eq[j].first)) {
            // Pivot only: -(q * p[k]), kept even when zero.
            out.emplace_back(p[i].first, scratch.take());
            fmpz_poly_struct* c = out.back().second.poly;
            if (q_one) {
                fmpz_poly_neg(c, p[i].second.poly);
            } else {
                fmpz_poly_mul(c, minus_q, p[i].second.poly);
            }
            scratch.added.push_back(p[i].first);
            ++i;
        } else if (more_e && (!more_p || eq[j].first < p[i].first)) {
            // Equation only: eq[k] * u, kept even when zero.
            if (u_one) {
                out.emplace_back(eq[j].first, std::move(eq[j].second));
            } else {
                out.emplace_back(eq[j].first, scratch.take());
                fmpz_poly_mul(out.back().second.poly, eq[j].second.poly, u);
            }
            ++j;
        } else {
            // Shared: u * eq[k] - q * p[k], dropped when it cancels.
            FlintPoly c = scratch.take();
            const fmpz_poly_struct* qp = p[i].second.poly;
            if (!q_one) {
                fmpz_poly_mul(product, q, qp);
                qp = product;
            }
            if (u_one) {
                fmpz_poly_sub(c.poly, eq[j].second.poly, qp);
            } else {
                fmpz_poly_mul(c.poly, eq[j].second.poly, u);
                fmpz_poly_sub(c.poly, c.poly, qp);
            }
            if (!fmpz_poly_is_zero(c.poly)) {
                out.emplace_back(eq[j].first, std::move(c));
            } else {
                scratch.give(std::move(c));
            }
            ++i;
            ++j;
        }
    }

    if (out.empty()) {
        return Outcome::vanished;
    }
    if (out.size() == 1) {
        fmpz_poly_one(out.front().second.poly);
    } else {
        normalise(out, scratch);
    }
    eq.swap(out);
    // The old terms' coefficient storage serves the next combinations.
    for (Term& t : out) {
        scratch.give(std::move(t.second));
    }
    out.clear();
    return Outcome::combined;
}

}  // namespace ibp_core

IbpSystem replace_sint(int s, const IbpSystem& ibps) { return replace_sint(s, ibps, {}); }

IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check) {
    using namespace ibp_core;
    IbpSystem result;
    if (ibps.size() < 2) {
        return result;
    }
    const Row pivot = to_row(ibps.front());
    Scratch scratch;
    for (auto eq_it = ibps.begin() + 1; eq_it != ibps.end(); ++eq_it) {
        if (check) {
            check();
        }
        if (eq_it->count(s) == 0) {
            result.push_back(*eq_it);
            continue;
        }
        Row row = to_row(*eq_it);
        if (eliminate(row, s, pivot, scratch) == Outcome::combined) {
            result.push_back(to_ibp(std::move(row)));
        }
    }
    return result;
}
