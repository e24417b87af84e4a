// The per-thread state of a reduction: buffers that eliminations reuse.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <flint/fmpz.h>

#include "ibp/row.h"
#include "poly/memory.h"

namespace ibp_core {

// The last non-constant common factor h of a pivot coefficient u and an
// equation's coefficient that an elimination divided out, with u / h.
struct FactorOfPivot {
    bool valid = false;
    FlintPoly u;
    FlintPoly h;
    FlintPoly u_over_h;
};

// Reusable buffers for eliminate(), so that a long reduction does not
// allocate them anew for every equation.  Each thread keeps one for all its
// reductions (for_this_thread), so that a small system does not pay for
// setting buffers up and tearing them down; release() at the end of a
// reduction gives back what only a large one needed.
struct Scratch {
    static Scratch& for_this_thread();
    void release();

    // Slots for a combination being formed: every element a valid term,
    // whose coefficient keeps its storage from one combination to the next.
    Row merged;
    const FlintPoly zero;
    FlintPoly product;
    FlintPoly g;
    FlintPoly h;
    FlintPoly u;
    FlintPoly q;
    FlintPoly minus_q;
    // The running remainder of an exact division.
    FlintPoly remainder;
    std::vector<FlintPoly> quotients;
    std::vector<unsigned> quotient_of;
    fmpz_t content;
    fmpz_t integer_gcd;
    FactorOfPivot factor_of_pivot;
    // Two buffers for the modular gcd proof's Euclid on word-size images of
    // coefficients.
    std::vector<mp_limb_t> mod_buf[2];
    // The image modulo the prime of the gcd of a row's coefficients, or of
    // u and q, when the modular test found it not constant.
    std::vector<mp_limb_t> gcd_image;
    Scratch() {
        fmpz_init(content);
        fmpz_init(integer_gcd);
    }
    ~Scratch() {
        fmpz_clear(content);
        fmpz_clear(integer_gcd);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // Indices the last elimination added to the equation from the pivot.
    std::vector<int> added;
    // The changes of place of an elimination formed in the equation itself.
    std::vector<std::pair<std::size_t, int>> changes;
    // Where each pivot term meets the equation in such an elimination.
    std::vector<std::size_t> places;
    // Positions of the rows that back substitution may use next (a heap).
    std::vector<std::size_t> candidates;
    // Storage of coefficients dropped from rows, for terms added to rows
    // (see tuning::max_spare).
    std::vector<FlintPoly> spare;
};

// The thread's scratch for the length of one reduction, released at its
// end however it ends.  The reduction is a piece of work that stops when
// GMP had to draw on the memory reserve (see poly/memory.h).
struct ScratchLease {
    memory::Work work;
    Scratch& scratch = Scratch::for_this_thread();
    ScratchLease() = default;
    ~ScratchLease() { scratch.release(); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
};

}  // namespace ibp_core
