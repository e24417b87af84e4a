// The working representation of the reduction core.
//
// The public functions take and return std::map based equations; inside, an
// equation is a flat vector of (index, coefficient) terms kept in strictly
// descending index order, its leading (smallest) index last.  Merging two
// such vectors walks both once, with no tree nodes to allocate, look up or
// rebalance, and coefficients move between vectors without copying.  An
// elimination removes the leading term and adds or changes the pivot's
// terms: with the lead last, it works from the end of the row back to the
// pivot's first term, and the part of the row before that is not touched.
// Conversions happen once at the edges.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <flint/nmod_poly.h>

#include "ibp/host.h"
#include "ibp/ibp.h"

namespace ibp_core {

using Term = std::pair<int, FlintPoly>;
// Keys of up to four coefficients of a row whose gcd is proven to be a
// constant (proven; none known when size is 0).  The gcd of all the
// coefficients is then a constant too, and stays one while those
// coefficients change only by constant factors.  Keys that are not proven
// are a hint: coefficients that brought the gcd down in an earlier proof,
// which the next proof takes first.
struct CoprimeKeys {
    unsigned char size = 0;
    bool proven = false;
    int keys[4] = {};
};
// One equation: terms in strictly descending index order.  Inside a
// reduction an equation may be kept as its negative (negated: its value is
// minus its terms), which spares negating every coefficient when only the
// sign changes; settle() turns it back into its value before it leaves.
struct Row : std::vector<Term> {
    using std::vector<Term>::vector;
    bool negated = false;
    // Combined since it was last divided by the gcd of its coefficients.
    bool pending = false;
    CoprimeKeys coprime;
};
// Negates the terms of a negated row and clears the mark.
void settle(Row& row);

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
    // Word-size images of coefficients, for a quick test of the gcd's degree.
    // 2^28 - 57: a sum of two products of residues fits in one word.
    static constexpr mp_limb_t prime = 268435399UL;
    // Beyond this many coefficients in both of two polynomials, FLINT's gcd
    // is faster than Euclid's algorithm on the images (measured on two-term
    // eliminations of random coprime polynomials: about even at 64
    // coefficients, 2 times faster at 128, 15 times at 2048).
    static constexpr slong modular_gcd_max_length = 64;
    // Two buffers for Euclid's algorithm on those images.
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
    // Storage of coefficients dropped from rows, for terms added to rows
    // (at most max_spare, each of at most spare_alloc coefficients, so that
    // a short coefficient does not take over a long one's storage).
    std::vector<FlintPoly> spare;
    static constexpr std::size_t max_spare = 1024;
    static constexpr slong spare_alloc = 8;
};

// The thread's scratch for the length of one reduction, released at its
// end however it ends.
struct ScratchLease {
    Scratch& scratch = Scratch::for_this_thread();
    ScratchLease() = default;
    ~ScratchLease() { scratch.release(); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
};

// Whether index a comes before index b in a row.
inline bool precedes(int a, int b) { return a > b; }
// The leading index of a non-empty row: its smallest, the last term.
inline int lead_index(const Row& row) { return row.back().first; }

Row to_row(const Ibp& eq);
Row to_row(Ibp&& eq);
Ibp to_ibp(Row&& row);

// Position of index k in the row, or row.size() when the row has no term k.
std::size_t find_term(const Row& row, int k);

// The interrupt check of a loop of eliminations, made before every eighth
// one: a check (a call into the interpreter) costs as much as the
// bookkeeping of a short elimination, and eight eliminations still take
// only a moment.
class EliminationChecks {
public:
    explicit EliminationChecks(const InterruptCheck& check) : check_(check) {}
    void operator()() {
        if (left_ == 0) {
            left_ = period;
            if (check_) {
                check_();
            }
        }
        --left_;
    }

private:
    static constexpr unsigned period = 8;
    const InterruptCheck& check_;
    unsigned left_ = 0;
};

// What eliminate() did with the equation.
enum class Outcome {
    combined,  // the equation now holds the combination
    vanished,  // the combination had no term left; the equation is unchanged
};

// When eliminate() divides the combination by the gcd of its coefficients.
// Deferred, the row is left pending, and normalise_pending() divides it
// before it is used as a pivot or leaves the reduction.  The results are the
// same: a pending row is its normalised form times a polynomial c with a
// positive leading coefficient, and eliminating s from it gives c' times the
// normalised combination, again with a positive leading coefficient (with
// h = gcd(u, q) and h' = gcd(u, c q), c' = c h / h', and h' / h divides c),
// while which terms cancel does not depend on c.  Division by the gcd, whose
// leading coefficient is positive, then leaves the same row.
enum class Normalisation { now, deferred };

// Eliminates integral s from eq, which must hold a term s, with the pivot p:
// eq becomes u*eq - q*p over every index but s (u = p[s], or zero when p has
// no term s; q = eq[s]), where a shared term that cancels is dropped, then
// divided by the gcd of its coefficients (a single term becomes {k: 1}),
// now or deferred.  An all-zero combination is kept as it is.  scratch.added
// receives the indices taken over from the pivot, in descending order.
Outcome eliminate(Row& eq, int s, const Row& p, Scratch& scratch,
                  Normalisation normalisation = Normalisation::now);
// Divides a pending row by the gcd of its coefficients; other rows are left
// as they are.
void normalise_pending(Row& row, Scratch& scratch);

using RowBlock = std::pair<int, std::vector<Row>>;

// Blocks of rows in one vector, without a vector per block: block b is
// blocks[b].first with the rows from blocks[b - 1].second (0 for the first
// block) up to blocks[b].second.
struct BlockedRows {
    std::vector<Row> rows;
    std::vector<std::pair<int, std::size_t>> blocks;
};
// The rows grouped by leading index as ibps_to_blocks groups (empty rows
// left out); the rows move over.
BlockedRows sort_into_blocks(std::vector<Row>&& rows);
// The same blocks with a vector of rows each.
std::vector<RowBlock> group_rows(std::vector<Row>&& rows);
// Given blocks as BlockedRows, in their order; the rows move over.
BlockedRows join_blocks(std::vector<RowBlock>&& blocks);

using PivotRow = std::pair<int, Row>;

// Blocks and pivot rows of the public interface as rows; the equations'
// coefficients move over.
std::vector<RowBlock> to_row_blocks(std::vector<IbpBlock>&& blocks);
std::vector<PivotRow> to_pivot_rows(std::vector<PivotIbp>&& pivots);

std::vector<PivotRow> forward(BlockedRows blocks, bool verbose, const Host& host);
void backward(std::vector<PivotRow>& rows, bool verbose, const Host& host);

// replace_sint and solve_ibps on rows: the same work, output and results,
// for callers that hold their equations as rows already.
std::vector<Row> replace_rows(int s, std::vector<Row> rows, const Host& host);
std::vector<PivotRow> solve_rows(std::vector<Row> rows, bool verbose, const Host& host);

}  // namespace ibp_core
