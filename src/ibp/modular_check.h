// The check that rows are a reduction of their equations, with every
// coefficient evaluated at one value of d modulo one prime: the work of
// ibpkit.verify, in machine words.
//
// Rows are a reduction of equations when
//
// - each row holds its pivot, no two rows have the same pivot and no row
//   holds another row's pivot (checked exactly: whether a coefficient is zero
//   over the integers is given with it);
// - no equation is lost: each equation, with every pivot in it replaced by
//   what its row says (pivot = -(other terms) / coefficient of the pivot),
//   vanishes.  The equations are taken together, in the combination with
//   the weights weight^n (n the equation's position); only when that fails
//   is each equation looked at, to name one that does not vanish;
// - no row is made up: the equations have as many independent combinations
//   as there are rows.  Given the point before, the equations are
//   combinations of the rows, whose pivot columns form a unit matrix, so this
//   is the rank of the equations on the pivot columns: a sparse elimination,
//   smallest pivot leading, that stops once every pivot leads a combination.
//
// At a point and a prime chosen at random, a wrong row passes only if they
// hit a root of a non-zero polynomial that it leaves behind (the caller's
// business: ibpkit.verify says how likely that is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <flint/nmod.h>

#include "ibp/ibp.h"

namespace ibp_core {

// Arithmetic modulo a prime below 2^63, in machine words (FLINT's nmod).
class PrimeField {
public:
    // Throws std::invalid_argument unless p is a prime from 3 to 2^63 - 1.
    explicit PrimeField(std::uint64_t p);

    std::uint64_t prime() const { return mod_.n; }
    // v modulo p, in 0 ... p - 1.
    std::uint64_t residue(std::int64_t v) const;
    // Of residues (in 0 ... p - 1).
    std::uint64_t add(std::uint64_t a, std::uint64_t b) const { return nmod_add(a, b, mod_); }
    std::uint64_t sub(std::uint64_t a, std::uint64_t b) const { return nmod_sub(a, b, mod_); }
    std::uint64_t mul(std::uint64_t a, std::uint64_t b) const { return nmod_mul(a, b, mod_); }
    std::uint64_t negate(std::uint64_t a) const { return nmod_neg(a, mod_); }
    // a must not be zero.
    std::uint64_t inverse(std::uint64_t a) const { return n_invmod(a, mod_.n); }
    // The polynomial with these coefficients (residues, lowest degree first)
    // at x (Horner's rule).
    std::uint64_t evaluate(const std::uint64_t* coefficients, std::size_t n, std::uint64_t x) const;

private:
    nmod_t mod_;
};

// Equations with every coefficient replaced by its value at one point
// modulo the prime, the terms of each in the order given, each with whether
// its coefficient is zero over the integers.  The integrals of one equation
// are distinct.
class ModularEquations {
public:
    // Throws std::invalid_argument unless point < p.
    ModularEquations(const PrimeField& field, std::uint64_t point);

    // Starts the next equation.
    void begin_equation() { starts_.push_back(integrals_.size()); }
    // Adds a term to the last equation begun: its integral and its
    // coefficient as residues, lowest degree first; exactly_zero says
    // whether the coefficient is zero over the integers.
    void add_term(int integral, const std::uint64_t* coefficients, std::size_t n,
                  bool exactly_zero);

    const PrimeField& field() const { return field_; }
    std::uint64_t point() const { return point_; }
    std::size_t size() const { return starts_.size(); }
    std::size_t terms() const { return integrals_.size(); }
    // The terms of equation n are first(n) ... first(n + 1) - 1.
    std::size_t first(std::size_t n) const {
        return n < starts_.size() ? starts_[n] : integrals_.size();
    }
    int integral(std::size_t term) const { return integrals_[term]; }
    std::uint64_t value(std::size_t term) const { return values_[term]; }
    bool exactly_zero(std::size_t term) const { return exactly_zero_[term] != 0; }

private:
    PrimeField field_;
    std::uint64_t point_;
    std::vector<std::size_t> starts_;
    std::vector<int> integrals_;
    std::vector<std::uint64_t> values_;
    std::vector<unsigned char> exactly_zero_;
};

// Rows: row n is equation n of equations, solved for pivots[n].
struct ModularRows {
    ModularEquations equations;
    std::vector<int> pivots;
};

// What check_reduction found: the first fault, in the order of the checks.
struct ReductionCheck {
    enum class Verdict {
        reduction,       // every check passes
        same_pivot,      // rows other_row and row (later) have the same pivot
        pivot_missing,   // row (of pivot) does not hold its pivot
        not_reduced,     // row (of pivot) holds integral, the pivot of other_row
        pivot_vanishes,  // a pivot's coefficient is zero at the point: draw another
        equation_lost,   // equation, its pivots replaced, leaves integral over
        rows_unreached,  // no combination of the equations leads with these pivots
    };
    Verdict verdict = Verdict::reduction;
    std::size_t row = 0;
    std::size_t other_row = 0;
    std::size_t equation = 0;
    int pivot = 0;
    int integral = 0;
    // rows_unreached: the pivots, ascending.
    std::vector<int> unreached;
};

// Checks the rows against the equations (see the top of this file), with
// the weights weight^n; both must be evaluated at the same point modulo the
// same prime, and 0 < weight < p (std::invalid_argument otherwise).  check
// is called every few thousand steps; what it throws abandons the check.
ReductionCheck check_reduction(const ModularEquations& equations, const ModularRows& rows,
                               std::uint64_t weight, const InterruptCheck& check = {});

}  // namespace ibp_core
