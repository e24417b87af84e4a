// The tuning constants of the reduction, in one place.  None changes a
// result: each trades time against memory or against the latency of an
// interrupt, and each says how it was chosen.
#pragma once

#include <cstddef>

#include <flint/flint.h>

namespace tuning {

// The prime of the modular gcd proof: 2^28 - 57, the largest prime below
// 2^28, so that a sum of two products of residues fits in one word and takes
// one reduction.
constexpr mp_limb_t modular_gcd_prime = 268435399UL;
// Beyond this many coefficients in both of two polynomials, FLINT's gcd is
// faster than Euclid's algorithm on the images (measured on two-term
// eliminations of random coprime polynomials: about even at 64 coefficients,
// 2 times faster at 128, 15 times at 2048).
constexpr slong modular_gcd_max_length = 64;
// Beyond this length of both quotient and divisor, an exact division is
// FLINT's, whose set-up then costs less than the schoolbook steps it saves
// (the same measurement as the gcd's).
constexpr slong long_division = 64;

// The interrupt check runs before every eighth elimination: a check (a call
// into the interpreter) costs as much as the bookkeeping of a short
// elimination, and eight eliminations still take only a moment.
constexpr unsigned elimination_check_period = 8;
// ... and once every this many steps of loops that may go on without an
// elimination (rows with nothing to substitute, blocks of one equation):
// those steps are cheap, and a check per step costs more than the step on
// small systems.
constexpr std::size_t step_check_period = 256;

// Storage of coefficients dropped from rows, kept for terms added to rows: at
// most max_spare of them, each of at most spare_alloc coefficients, so that a
// short coefficient does not take over a long one's storage (the sizes of
// the benchmark's coefficients, where this halved the allocations).
constexpr std::size_t max_spare = 1024;
constexpr slong spare_alloc = 8;

// What a reduction leaves in its thread's scratch for the next one: a small
// reduction's buffers (coefficients of up to small_poly words, rows of up to
// small_row terms, other buffers of up to small_buffer entries, FLINT's free
// big integers up to small_free_integers) are kept, larger ones given back,
// so that a series of small calls does not allocate them anew while a large
// call does not keep its memory.
constexpr slong small_poly = 16;
constexpr std::size_t small_row = 64;
constexpr std::size_t small_buffer = 256;
constexpr unsigned long small_free_integers = 1UL << 15;

// The blocks of forward elimination's later passes go into a table with one
// slot per index when the range of indices is below dense_spread times the
// number of terms plus dense_slack, and into a hash map otherwise: the table
// is faster wherever the benchmark's families put their indices, and the
// bound keeps its memory within a few words per term.
constexpr unsigned long long dense_spread = 4;
constexpr unsigned long long dense_slack = 1024;

// Threads: replace_rows with fewer rows than parallel_min_rows stays on the
// calling thread (starting the workers and putting the parts together costs
// about as much as reducing a few hundred short rows), and so does a forward
// pass with fewer rows to reduce than parallel_min_pass_rows (its workers
// are running already: prop3l 3 on two threads 6 % faster with passes split
// from 256 rows than from 512, the same from 128).  The threads take parts
// of about rows_per_part rows at a time, small enough to balance the load
// and large enough that taking a part costs nothing.
constexpr std::size_t parallel_min_rows = 512;
constexpr std::size_t parallel_min_pass_rows = 256;
constexpr std::size_t rows_per_part = 64;
// A forward elimination or back substitution of fewer rows than this starts
// no thread at all: starting and joining the threads and the hand-offs of
// its few large passes cost about what a second thread saves there (two
// threads against one with a thread-caching allocator: 0.88 times at 832
// equations, 0.99 at 2,525, 1.09 to 1.12 at 2,068 to 2,536 of other
// families, 1.2 and more from 4,000).
constexpr std::size_t parallel_min_call_rows = 2048;

}  // namespace tuning
