// Laporta seeding: the IBP identities of every seed integral of a family,
// with the integrals numbered by their complexity.
//
// The operators come worked out (ibpkit.laporta computes them from the
// momenta and the scalar products): for a seed I(a) an operator gives
//
//     d_coefficient * d * I(a) + sum_terms a_k * sum_shifts c * I(a + shift),
//
// with the shifted integrals of zero sectors left out.  Each equation is made
// primitive (zero coefficients dropped, the integer content divided out);
// equations with nothing left are dropped.  The symmetries add
// I(sigma a) - I(a) = 0 once per unordered pair.  An integral is more complex
// when it has more lines (positive exponents), then a higher total positive
// power, then a higher total numerator power, then the larger exponent tuple;
// more complex integrals get smaller indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ibp_core {

// One shifted integral of an operator's term: the seed with each (position,
// step) of moves applied in turn, a step being +1 or -1, times coefficient.
struct SeedShift {
    std::vector<std::pair<int, int>> moves;
    std::int64_t coefficient = 0;
};

// The part of an operator that the exponent a_k of position k multiplies.
struct OperatorTerm {
    int position = 0;
    std::vector<SeedShift> shifts;
};

struct IbpOperator {
    std::int64_t d_coefficient = 0;
    std::vector<OperatorTerm> terms;
};

struct SeedingFamily {
    // Positions of an exponent tuple: the lines, then the numerators.
    int positions = 0;
    int lines = 0;
    // Per bit mask of the lines (bit k: line k positive), whether its sector
    // is zero; a mask with a numerator bit set is always zero.
    std::vector<bool> zero_line_sectors;
    std::vector<IbpOperator> operators;
    // Permutations sigma of every position, or of the lines alone (applied
    // only to seeds without numerator powers): I(a[sigma]) = I(a).
    std::vector<std::vector<int>> symmetries;
};

// Lower bounds for some sectors: the seeds of a sector whose flag is set
// take (dots, numerator_power) here in place of the system's bounds.  No
// flags (the default) seed every sector alike.
struct LoweredSectors {
    // Empty, or one per bit mask of the lines.
    std::vector<bool> flags;
    std::int64_t dots = 0;
    std::int64_t numerator_power = 0;
};

// One term of a numbered equation: c0 + c1 d times the integral.
struct SeedingEntry {
    std::uint32_t integral;
    std::int64_t c0;
    std::int64_t c1;
};

// The system of a family seeded with the bounds (dots, numerator_power):
// every integral of a non-zero sector with at most dots powers above 1 on
// its lines in total and a total power of at most numerator_power on the
// positions it does not hold (the lowered sectors within their own bounds,
// which must not pass these).  Built in steps, so that a caller can report
// progress and stop between them: expand the seeds in order, in as many
// calls as it likes, then finish.  Throws std::invalid_argument for a family
// that is not one (positions out of range, a symmetry that is no
// permutation, ...), std::length_error for more than max_seeds seeds and
// std::overflow_error where a coefficient passes 64 bits.
class Seeding {
public:
    Seeding(SeedingFamily family, std::int64_t dots, std::int64_t numerator_power,
            std::int64_t max_seeds, LoweredSectors lowered = {});

    std::size_t positions() const { return positions_; }

    // The seeds, most complex first.
    std::size_t seed_count() const { return seed_count_; }
    const std::int32_t* seed(std::size_t s) const { return &seeds_[s * positions_]; }

    // The IBP equations of the seeds [expanded(), end).
    std::size_t expanded() const { return expanded_; }
    void expand(std::size_t end);

    // Adds the symmetry equations and numbers the integrals; every seed
    // must have been expanded.
    void finish();
    bool finished() const { return finished_; }

    // After finish: the integrals by index, the equations in the order they
    // were made, each with its integrals by index, and the targets, the
    // indices of the seeds of the bounds (dots - 1, numerator_power - 1)
    // (floored at 0) that occur, sorted.
    std::size_t integral_count() const { return integral_count_; }
    const std::int32_t* integral(std::size_t index) const;
    std::size_t equation_count() const { return equation_starts_.size() - 1; }
    std::pair<const SeedingEntry*, const SeedingEntry*> equation(std::size_t e) const {
        return {&entries_[equation_starts_[e]], &entries_[equation_starts_[e + 1]]};
    }
    const std::vector<std::size_t>& targets() const { return targets_; }

private:
    std::uint32_t intern(const std::int32_t* exponents);
    std::int64_t find(const std::int32_t* exponents) const;
    void rebuild_table(std::size_t size);
    void add_symmetry_equations();
    void number_integrals();

    SeedingFamily family_;
    std::size_t positions_;
    std::int64_t dots_;
    std::int64_t numerator_power_;
    LoweredSectors lowered_;
    std::size_t seed_count_ = 0;
    std::vector<std::int32_t> seeds_;
    std::size_t expanded_ = 0;
    bool finished_ = false;

    // The integrals of the equations, numbered in the order they come until
    // finish, by index after; the open-addressing table holds number + 1.
    std::vector<std::int32_t> integrals_;
    std::vector<std::uint32_t> table_;
    std::size_t integral_count_ = 0;

    std::vector<std::size_t> equation_starts_{0};
    std::vector<SeedingEntry> entries_;
    std::vector<std::size_t> targets_;
};

}  // namespace ibp_core
