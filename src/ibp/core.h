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

#include "ibp/host.h"
#include "ibp/ibp.h"
#include "ibp/row.h"
#include "ibp/scratch.h"
#include "poly/tuning.h"

namespace ibp_core {

Row to_row(const Ibp& eq);
Row to_row(Ibp&& eq);
Ibp to_ibp(Row&& row);

// The interrupt check of a loop of eliminations, made before every few of
// them (tuning::elimination_check_period).  Before every elimination, the
// reduction stops with std::bad_alloc if GMP had to draw on the memory
// reserve.
class EliminationChecks {
public:
    explicit EliminationChecks(const InterruptCheck& check) : check_(check) {}
    void operator()() {
        memory::throw_if_exhausted();
        if (left_ == 0) {
            left_ = tuning::elimination_check_period;
            if (check_) {
                check_();
            }
        }
        --left_;
    }

private:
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

// Systems, blocks and pivot rows of the public interface as rows and back;
// coefficients move over, except from a const system, which is copied.
std::vector<Row> to_rows(const IbpSystem& ibps);
std::vector<Row> to_rows(IbpSystem&& ibps);
IbpSystem to_ibps(std::vector<Row>&& rows);
std::vector<RowBlock> to_row_blocks(std::vector<IbpBlock>&& blocks);
std::vector<IbpBlock> to_ibp_blocks(std::vector<RowBlock>&& blocks);
std::vector<PivotRow> to_pivot_rows(std::vector<PivotIbp>&& pivots);
std::vector<PivotIbp> to_pivot_ibps(std::vector<PivotRow>&& rows);

std::vector<PivotRow> forward(BlockedRows blocks, bool verbose, const Host& host);
void backward(std::vector<PivotRow>& rows, bool verbose, const Host& host);

// replace_sint and solve_ibps on rows: the same work, output and results,
// for callers that hold their equations as rows already.
std::vector<Row> replace_rows(int s, std::vector<Row> rows, const Host& host);
std::vector<PivotRow> solve_rows(std::vector<Row> rows, bool verbose, const Host& host);

}  // namespace ibp_core
