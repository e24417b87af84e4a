// The combination of two rows: the elimination of an integral from an
// equation with a pivot.
#include <algorithm>

#include "ibp/core.h"
#include "ibp/normalise.h"
#include "poly/modular_gcd.h"
#include "poly/short_poly_ops.h"

namespace ibp_core {

using modular_gcd::lift_candidate;
using modular_gcd::ModularGcd;

namespace {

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
            ModularGcd modular(scratch.mod_buf);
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
            ModularGcd modular(scratch.mod_buf);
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
        for (std::size_t i = n; i < m && spare.size() < tuning::max_spare; ++i) {
            const slong alloc = row[i].second.poly->alloc;
            if (alloc != 0 && alloc <= tuning::spare_alloc) {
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

Outcome eliminate(Row& eq, int s, const Row& p, Scratch& scratch, Normalisation normalisation) {
    IBP_ASSERT(!eq.empty(), "the equation holds the integral eliminated");
    // s leads the pivot and the equation in most calls.
    const std::size_t ps = !p.empty() && lead_index(p) == s ? p.size() - 1 : find_term(p, s);
    const std::size_t es = lead_index(eq) == s ? eq.size() - 1 : find_term(eq, s);
    const fmpz_poly_struct* u = ps < p.size() ? p[ps].second.poly : scratch.zero.poly;
    IBP_ASSERT(es < eq.size(), "the equation holds the integral eliminated");
    IBP_ASSERT(in_row_order(eq) && in_row_order(p), "both rows in descending index order");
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
        const bool now =
            normalisation == Normalisation::now || (!u_one && has_big_coefficient(row, n));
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

}  // namespace ibp_core
