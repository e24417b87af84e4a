// The normalisation of a row: the division of its coefficients by their
// gcd, proven constant (mostly) by the modular gcd proof.
#pragma once

#include <cstddef>

#include "ibp/row.h"
#include "ibp/scratch.h"

namespace ibp_core {

// Divides every coefficient by the gcd of all of them.  The gcd does not
// depend on the order it is taken in, so the two shortest coefficients go in
// first (the running gcd then drops to a constant or to 1 soonest, and the
// first Euclid is the cheapest), the others after them in row order.  Once
// the gcd is 1 it stays 1, so the remaining coefficients are not looked at
// and nothing is divided.  A coefficient that the running gcd g divides
// leaves g as it is (g has a positive leading coefficient), and the exact
// division that proves it also yields the quotient needed at the end; only a
// coefficient that g does not divide takes a gcd, after which the quotients
// found so far are stale.  An all-zero row (gcd zero) is left as it is.
//
// coprime: on entry, coefficients the caller knows to have a constant gcd
// (then the gcd is the integer content, and no polynomial gcd is tried); on
// return, such coefficients of the normalised row, for its next
// normalisation.  The modular proof yields them: the coefficients that
// changed its running gcd (or first kept the degree) prove it alone.  The
// row's leading term, its last, is mostly the next one eliminated from it,
// which would break a proof resting on it, so it comes last of all: the
// proof then rests on the others whenever they suffice.
//
// hint: when coprime is empty, coefficients to take first in place of the
// two shortest (what is left of the row's previous proof).
void normalise(Term* row, std::size_t n, Scratch& scratch, CoprimeKeys& coprime,
               const CoprimeKeys& hint);

// The same with the keys as a row keeps them: on entry proven keys or a
// hint, on return the keys of the new proof.
inline void normalise(Term* row, std::size_t n, Scratch& scratch, CoprimeKeys& keys) {
    CoprimeKeys hint;
    if (!keys.proven) {
        hint = keys;
        keys = CoprimeKeys();
    }
    normalise(row, n, scratch, keys, hint);
    keys.proven = keys.size != 0;
}

}  // namespace ibp_core
