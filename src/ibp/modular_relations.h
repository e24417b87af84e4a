// The relations of target integrals with every coefficient evaluated at one
// value of d modulo one prime: what the exact reduction gives for them,
// evaluated there, at the cost of machine words.
//
// The equations are brought to the reduced row echelon form that the exact
// reduction (ibp.h) gives: each row is solved for its leading integral, the
// smallest index it holds, and holds no other row's pivot.  That form is
// unique, so the elimination here may take the equations in its own order:
// forward, each equation in turn is reduced by the rows before it until it
// leads with an integral that has no row yet (a new row, its lead scaled to
// 1) or vanishes; the equations are taken by descending lead, as the exact
// reduction takes its blocks.  The integrals that lead no row are the
// masters.  Back substitution then runs only on the rows the targets need,
// each once: a row holds integrals past its pivot only, so rows solved by
// descending pivot find the rows they use solved.
//
// The result is the exact relations at the point unless the point or the
// prime is special for the equations: where a coefficient that the exact
// elimination divides by vanishes modulo the prime, the echelon form there
// differs (other pivots, other masters).  For a point and a prime drawn at
// random that is a root of a non-zero polynomial, as likely as its degree
// over the prime: the caller's business (ibpkit says how likely).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ibp/ibp.h"
#include "ibp/modular_check.h"

namespace ibp_core {

// A target as a combination of masters, target = sum of coefficient *
// master: (master, coefficient) pairs by ascending master, the coefficients
// non-zero residues.  A target that is a master is {(target, 1)}; one that
// vanishes, no pairs.
using ModularRelation = std::vector<std::pair<int, std::uint64_t>>;

// The relation of each target, in the order given.  Throws
// std::invalid_argument for a target that is no integral of the equations.
// should_stop is called every few milliseconds of work; what it throws
// abandons the elimination.
std::vector<ModularRelation> modular_relations(const ModularEquations& equations,
                                               const std::vector<int>& targets,
                                               const InterruptCheck& should_stop = {});

}  // namespace ibp_core
