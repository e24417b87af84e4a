#include "ibp/ibp.h"

namespace {

// Divides every coefficient by the gcd of all of them.  Leaves the equation
// as it is when every coefficient is zero (the gcd is then zero).
void normalise(Ibp& eq) {
    auto it = eq.begin();
    FlintPoly g = it->second;
    for (++it; it != eq.end(); ++it) {
        g = gcd(g, it->second);
    }
    if (g.is_zero()) {
        return;
    }
    for (auto& term : eq) {
        term.second = term.second / g;
    }
}

}  // namespace

IbpSystem replace_sint(int s, const IbpSystem& ibps) { return replace_sint(s, ibps, {}); }

IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check) {
    IbpSystem result;
    if (ibps.size() < 2) {
        return result;
    }
    const Ibp pivot = ibps.front();
    const auto pivot_s = pivot.find(s);
    const FlintPoly u = pivot_s != pivot.end() ? pivot_s->second : FlintPoly();
    const FlintPoly minus_one(-1);

    for (auto eq_it = ibps.begin() + 1; eq_it != ibps.end(); ++eq_it) {
        if (check) {
            check();
        }
        const auto eq_s = eq_it->find(s);
        if (eq_s == eq_it->end()) {
            result.push_back(*eq_it);
            continue;
        }
        Ibp e = *eq_it;
        const FlintPoly q = eq_s->second;
        e.erase(s);

        // e <- u*e - q*pivot over every integral but s.  A shared term that
        // cancels is removed; every other term stays, zero or not.
        for (const auto& [k, pk] : pivot) {
            if (k == s) {
                continue;
            }
            const auto ek = e.find(k);
            if (ek != e.end()) {
                FlintPoly combined = u * ek->second - q * pk;
                if (combined.is_zero()) {
                    e.erase(ek);
                } else {
                    ek->second = combined;
                }
            } else {
                e.emplace(k, (q * pk) * minus_one);
            }
        }
        // Terms only the equation has: scale by u.
        for (auto& [k, ek] : e) {
            if (pivot.count(k) == 0) {
                ek = ek * u;
            }
        }

        if (e.size() >= 2) {
            normalise(e);
            result.push_back(std::move(e));
        } else if (e.size() == 1) {
            Ibp single;
            single.emplace(e.begin()->first, FlintPoly(1));
            result.push_back(std::move(single));
        }
    }
    return result;
}
