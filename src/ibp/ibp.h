// IBP equations and their fraction-free Gaussian elimination.
//
// An equation maps integral indices to polynomial coefficients in d.  The
// integral with the smallest index is the equation's leading integral; the
// elimination removes leading integrals first, so smaller indices stand for
// the integrals that are eliminated first.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "poly/flint_poly.h"

// One IBP equation: integral index -> coefficient, walked in ascending index order.
using Ibp = std::map<int, ibp_poly::FlintPoly>;
// A system of equations, in caller order.
using IbpSystem = std::vector<Ibp>;
// A block: its key (the leading integral of its equations) and its equations.
using IbpBlock = std::pair<int, IbpSystem>;
// A pivot row: the integral an equation is solved for, and the equation.
using PivotIbp = std::pair<int, Ibp>;

// These functions are the C++ interface: each converts its arguments to the
// core's rows once and runs the same row functions as the Python module
// (ibp/core.h), so grouping, elimination and the passes exist once.
//
// Called at safe points of long loops (between blocks, rows and equations).
// It returns normally to let the work go on or throws to abandon it; nothing
// is printed or changed by a check that returns.
using InterruptCheck = std::function<void()>;

// Eliminates integral s from every equation after the first, with the first
// equation as pivot; the pivot itself is not returned.
IbpSystem replace_sint(int s, const IbpSystem& ibps, const InterruptCheck& check = {});

// Groups non-empty equations by leading integral, blocks in decreasing key order.
std::vector<IbpBlock> ibps_to_blocks(const IbpSystem& ibps);

// Forward elimination: one pivot equation per leading integral, in
// decreasing order of pivot.
std::vector<PivotIbp> gauss_fwd_elim(std::vector<IbpBlock> blocked_ibps, bool verbose,
                                     const InterruptCheck& check = {});

// Back substitution: reduces every row by all rows before it.
std::vector<PivotIbp> gauss_bwd_elim(std::vector<PivotIbp> fwd_ibps, bool verbose,
                                     const InterruptCheck& check = {});

// The whole reduction: grouping, forward elimination, back substitution.
std::vector<PivotIbp> solve_ibps(const IbpSystem& ibps, bool verbose,
                                 const InterruptCheck& check = {});
