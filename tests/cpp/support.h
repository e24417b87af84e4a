// What the C++ tests share: polynomials and systems to feed the core,
// printing for comparisons, and an interrupt check that throws on cue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ibp/ibp.h"
#include "ibp/modular_check.h"
#include "poly/flint_poly.h"

namespace test_support {

using ibp_poly::FlintPoly;

inline FlintPoly P(std::vector<std::int64_t> v) { return FlintPoly(v); }

inline std::string str(const Ibp& eq) {
    std::string out = "{";
    for (const auto& [k, c] : eq) {
        out += std::to_string(k) + ": " + c.to_string() + ", ";
    }
    return out + "}";
}

inline std::string str(const IbpSystem& sys) {
    std::string out;
    for (const Ibp& eq : sys) {
        out += str(eq) + "\n";
    }
    return out;
}

inline std::string str(const std::vector<PivotIbp>& rows) {
    std::string out;
    for (const auto& [p, eq] : rows) {
        out += std::to_string(p) + " -> " + str(eq) + "\n";
    }
    return out;
}

inline std::string str(const std::vector<IbpBlock>& blocks) {
    std::string out;
    for (const auto& [k, eqs] : blocks) {
        out += std::to_string(k) + " => [\n" + str(eqs) + "]\n";
    }
    return out;
}

// (2^40 x + 3)^k: a polynomial whose coefficients need several limbs.
inline FlintPoly big(int k) {
    FlintPoly base = P({3, std::int64_t(1) << 40});
    FlintPoly r(1);
    for (int i = 0; i < k; ++i) {
        r = r * base;
    }
    return r;
}

// A deterministic random system: `n_eqs` equations over `n_ints` integrals,
// each with 2..max_terms terms and non-zero coefficients of degree <= 2.
inline IbpSystem random_system(unsigned seed, int n_eqs, int n_ints, int max_terms) {
    std::mt19937 rng(seed);
    IbpSystem sys;
    for (int e = 0; e < n_eqs; ++e) {
        Ibp eq;
        const int terms = 2 + static_cast<int>(rng() % static_cast<unsigned>(max_terms - 1));
        while (static_cast<int>(eq.size()) < terms) {
            const int k = static_cast<int>(rng() % static_cast<unsigned>(n_ints));
            std::vector<std::int64_t> c(1 + rng() % 3);
            for (auto& x : c) {
                x = static_cast<std::int64_t>(rng() % 7) - 3;
            }
            c.back() = (rng() % 2) ? 1 : -2;  // never the zero polynomial
            eq[k] = P(c);
        }
        sys.push_back(eq);
    }
    return sys;
}

// A reduced system: pivots strictly decreasing, every row holds its own
// pivot and no other row's pivot.
inline void expect_reduced(const std::vector<PivotIbp>& rows) {
    std::set<int> pivots;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(rows[i - 1].first, rows[i].first);
        }
        pivots.insert(rows[i].first);
    }
    for (const auto& [p, eq] : rows) {
        EXPECT_EQ(eq.count(p), 1u) << "row " << p << " lost its pivot";
        for (const auto& [k, c] : eq) {
            EXPECT_TRUE(k == p || pivots.count(k) == 0)
                << "row " << p << " still holds pivot " << k;
        }
    }
}

// An interrupt check that counts its calls and throws on call number `limit`.
struct Countdown {
    long limit;
    long calls = 0;
    InterruptCheck fn() {
        return [this] {
            if (++calls == limit) {
                throw std::runtime_error("interrupted");
            }
        };
    }
};

// An equation of the modular tests: (integral, coefficients in d, lowest
// degree first).
using ModularEquation = std::vector<std::pair<int, std::vector<std::int64_t>>>;

// Appends the equation to out, its coefficients as residues.
inline void add_equation(ibp_core::ModularEquations& out, const ModularEquation& eq) {
    const ibp_core::PrimeField& f = out.field();
    out.begin_equation();
    for (const auto& [integral, coefficients] : eq) {
        std::vector<std::uint64_t> residues;
        bool zero = true;
        for (const std::int64_t c : coefficients) {
            residues.push_back(f.residue(c));
            zero = zero && c == 0;
        }
        out.add_term(integral, residues.data(), residues.size(), zero);
    }
}

}  // namespace test_support
