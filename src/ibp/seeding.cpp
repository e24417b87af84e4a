/*
 * Builds a sparse system of IBP equations from a family's operators and symmetries. The
 * constructor checks the family, counts the seeds against the limit, then lists them most complex
 * first. expand() applies the operators to the seeds up to a given one and may be called in steps;
 * finish() needs every seed expanded, adds the symmetry equations, renumbers the integrals by
 * complexity and picks the targets, after which neither may be called again. The two share the
 * integral list, with a hash table from exponents to numbers, and the flat list of entries that
 * equation_starts_ cuts into equations.
 */
#include "ibp/seeding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ibp_core {

namespace {

// The largest positions, lines and bounds a family may have: masks of the
// positions fit 64 bits, the line masks are listed one by one, and an
// exponent moved by its shifts still fits 32 bits.
constexpr int max_positions = 62;
constexpr int max_lines = 30;
constexpr std::int64_t max_bound = std::int64_t{1} << 30;

// The smallest 64-bit value is refused along with true overflow, here and in sum(), because
// expand() negates coefficients to take their absolute value and -2^63 has no positive
// counterpart.
std::int64_t product(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_mul_overflow(a, b, &out) || out == std::numeric_limits<std::int64_t>::min()) {
        throw std::overflow_error("a coefficient of the IBP equations passes 64 bits");
    }
    return out;
}

std::int64_t sum(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out) || out == std::numeric_limits<std::int64_t>::min()) {
        throw std::overflow_error("a coefficient of the IBP equations passes 64 bits");
    }
    return out;
}

// Bit k is set when exponent k is positive: (2, 0, -1, 1) gives 1 + 8 = 9. Zero and negative
// exponents look alike here.
std::uint64_t sector_mask(const std::int32_t* a, std::size_t n) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < n; ++k) {
        mask |= std::uint64_t{a[k] > 0} << k;
    }
    return mask;
}

std::uint64_t hash_of(const std::int32_t* a, std::size_t n) {
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    for (std::size_t k = 0; k < n; ++k) {
        // The cast takes a negative exponent to its 32-bit pattern without sign extension. The
        // shift after each product brings high bits down, which matters because the table picks
        // its slot from the low bits.
        h = (h ^ static_cast<std::uint32_t>(a[k])) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// min(limit + 1, C(total + slots, slots)): the tuples of `slots` non-negative
// integers with sum at most total, for a limit below 2^32 and a total below
// 2^31 (so that no product passes 64 bits).
std::int64_t spreads(std::int64_t slots, std::int64_t total, std::int64_t limit) {
    std::int64_t c = 1;
    for (std::int64_t i = 1; i <= slots; ++i) {
        // For 2 slots and total 3: 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10 = C(5, 2). The value never
        // falls as i grows, so once it passes the limit the answer is settled and stopping there
        // also keeps the products small. No slots give 1, the empty tuple.
        c = c * (total + i) / i;  // C(total + i, i), exact
        if (c > limit) {
            return limit + 1;
        }
    }
    return c;
}

struct Complexity {
    std::int64_t lines = 0;
    std::int64_t power = 0;
    std::int64_t numerator_power = 0;
};

// For (2, 0, -3, 1) this gives 2 lines, power 3 and numerator power 3. A zero exponent takes the
// second branch and adds nothing.
Complexity complexity_of(const std::int32_t* a, std::size_t n) {
    Complexity c;
    for (std::size_t k = 0; k < n; ++k) {
        if (a[k] > 0) {
            ++c.lines;
            c.power += a[k];
        } else {
            c.numerator_power -= a[k];
        }
    }
    return c;
}

// Whether a is more complex than b (see seeding.h).
bool more_complex(const std::int32_t* a, const Complexity& ca, const std::int32_t* b,
                  const Complexity& cb, std::size_t n) {
    if (ca.lines != cb.lines) {
        return ca.lines > cb.lines;
    }
    if (ca.power != cb.power) {
        return ca.power > cb.power;
    }
    if (ca.numerator_power != cb.numerator_power) {
        return ca.numerator_power > cb.numerator_power;
    }
    // The first differing exponent breaks the tie, so only equal tuples are left unordered. A list
    // of distinct tuples therefore has one sorted order, whatever order it came in.
    for (std::size_t k = 0; k < n; ++k) {
        if (a[k] != b[k]) {
            return a[k] > b[k];
        }
    }
    return false;
}

// The order in which the integrals of a flat list of n-tuples come, most
// complex first.
std::vector<std::uint32_t> complexity_order(const std::vector<std::int32_t>& flat, std::size_t n) {
    const std::size_t count = flat.size() / n;
    // Computed once per tuple, as the sort compares each one many times.
    std::vector<Complexity> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = complexity_of(&flat[i * n], n);
    }
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return more_complex(&flat[x * n], keys[x], &flat[y * n], keys[y], n);
    });
    return order;
}

// Calls emit(a) for every integral of the non-zero sectors with at most
// dots extra powers on its lines and a numerator power of at most
// numerator_power on the other positions, sector by sector; bounds(mask)
// gives the (dots, numerator_power) of each sector.
template <typename Bounds, typename Emit>
void for_each_seed(const SeedingFamily& family, Bounds&& bounds, Emit&& emit) {
    const auto n = static_cast<std::size_t>(family.positions);
    std::vector<std::int32_t> a(n);
    std::vector<std::size_t> held, others;
    // The mask covers the lines only, so positions from family.lines on are never held: their
    // exponents start at 0 and only go down.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << family.lines); ++mask) {
        if (family.zero_line_sectors[mask]) {
            continue;
        }
        const auto [dots, numerator_power] = bounds(mask);
        held.clear();
        others.clear();
        for (std::size_t k = 0; k < n; ++k) {
            (mask >> k & 1 ? held : others).push_back(k);
            a[k] = mask >> k & 1 ? 1 : 0;
        }
        // An odometer over the extra powers of the held positions, then of
        // the others, each group within its bound.
        std::vector<std::size_t> order(held);
        // The last slot turns fastest, so the numerator powers run through all their values before
        // a held position moves. With position 0 held, position 1 not, and both bounds 1, the
        // tuples are (1, 0), (1, -1), (2, 0), (2, -1).
        order.insert(order.end(), others.begin(), others.end());
        std::int64_t used_dots = 0, used_numerators = 0;
        while (true) {
            emit(a.data());
            std::size_t i = n;
            while (i > 0) {
                const std::size_t k = order[i - 1];
                const bool line = i - 1 < held.size();
                std::int64_t& used = line ? used_dots : used_numerators;
                // The bound is on the sum over the group, not on each slot. Two slots with bound 2
                // run through (0,0), (0,1), (0,2), (1,0), (1,1), (2,0): 6 tuples, the C(4, 2) that
                // spreads() counts.
                if (used < (line ? dots : numerator_power)) {
                    ++used;
                    a[k] += line ? 1 : -1;
                    break;
                }
                // Reset this slot and carry into the one before.
                const std::int64_t extra = line ? a[k] - 1 : -a[k];
                // Giving back what this slot used is what lets the slot before it go up; a slot at
                // its start gives back 0 and just passes the carry on.
                used -= extra;
                a[k] = line ? 1 : 0;
                --i;
            }
            // The carry ran past the first slot, so every combination of this sector has been
            // emitted.
            if (i == 0) {
                break;
            }
        }
    }
}

}  // namespace

Seeding::Seeding(SeedingFamily family, std::int64_t dots, std::int64_t numerator_power,
                 std::int64_t max_seeds, LoweredSectors lowered)
    : family_(std::move(family)),
      positions_(static_cast<std::size_t>(family_.positions)),
      dots_(dots),
      numerator_power_(numerator_power),
      lowered_(std::move(lowered)) {
    const int n = family_.positions;
    if (n < 1 || n > max_positions) {
        throw std::invalid_argument("positions: expected 1 to " + std::to_string(max_positions) +
                                    ", got " + std::to_string(n));
    }
    // The range of lines has to be settled before the checks below shift by it and size the flags
    // with it.
    if (family_.lines < 1 || family_.lines > std::min(n, max_lines)) {
        throw std::invalid_argument("lines: expected 1 to " +
                                    std::to_string(std::min(n, max_lines)) + ", got " +
                                    std::to_string(family_.lines));
    }
    if (family_.zero_line_sectors.size() != std::size_t{1} << family_.lines) {
        throw std::invalid_argument("zero line sectors: expected one flag per mask of the lines, " +
                                    std::to_string(std::size_t{1} << family_.lines) + ", got " +
                                    std::to_string(family_.zero_line_sectors.size()));
    }
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const IbpOperator& op : family_.operators) {
        // This coefficient goes into an equation without passing through product(), so the value
        // that cannot be negated is stopped here.
        if (op.d_coefficient == lowest) {
            throw std::overflow_error("an operator's coefficient of d is -2^63");
        }
        for (const OperatorTerm& term : op.terms) {
            if (term.position < 0 || term.position >= n) {
                throw std::invalid_argument("an operator's term is of position " +
                                            std::to_string(term.position) + ", not one of 0 to " +
                                            std::to_string(n - 1));
            }
            for (const SeedShift& shift : term.shifts) {
                if (shift.coefficient == lowest) {
                    throw std::overflow_error("an operator's coefficient is -2^63");
                }
                // With at most one step per position on average, an exponent below about 2^30
                // moves by 62 at most and stays within 32 bits.
                if (shift.moves.size() > positions_) {
                    throw std::invalid_argument("an operator's shift makes more moves than the " +
                                                std::to_string(n) + " positions");
                }
                for (const auto& [position, step] : shift.moves) {
                    if (position < 0 || position >= n || (step != 1 && step != -1)) {
                        throw std::invalid_argument("an operator's shift moves position " +
                                                    std::to_string(position) + " by " +
                                                    std::to_string(step) +
                                                    ", not a position of the family by +1 or -1");
                    }
                }
            }
        }
    }
    for (const std::vector<int>& sigma : family_.symmetries) {
        std::vector<bool> seen(sigma.size());
        // A symmetry may permute all the positions or just the lines. With the size right, entries
        // in range and none seen twice, it must be a permutation.
        const bool sized =
            sigma.size() == positions_ || sigma.size() == static_cast<std::size_t>(family_.lines);
        for (const int k : sigma) {
            if (!sized || k < 0 || static_cast<std::size_t>(k) >= sigma.size() || seen[k]) {
                throw std::invalid_argument(
                    "a symmetry is not a permutation of the positions nor of the lines");
            }
            seen[k] = true;
        }
    }
    if (dots < 0 || dots >= max_bound || numerator_power < 0 || numerator_power >= max_bound) {
        throw std::invalid_argument("dots and numerator power: expected 0 to " +
                                    std::to_string(max_bound - 1));
    }
    // No flags at all means that no sector is lowered; otherwise they are indexed by the same
    // masks as the zero sectors.
    if (!lowered_.flags.empty() && lowered_.flags.size() != family_.zero_line_sectors.size()) {
        throw std::invalid_argument(
            "lowered sectors: expected none or one flag per mask of the lines, " +
            std::to_string(family_.zero_line_sectors.size()) + ", got " +
            std::to_string(lowered_.flags.size()));
    }
    if (lowered_.dots < 0 || lowered_.dots > dots || lowered_.numerator_power < 0 ||
        lowered_.numerator_power > numerator_power) {
        throw std::invalid_argument(
            "lowered bounds: expected dots and numerator power from 0 to those of the system");
    }
    if (max_seeds < 0) {
        throw std::invalid_argument("max_seeds: expected at least 0");
    }

    // Used both to count the seeds and to list them, so that the count is exactly the number
    // listed.
    const auto bounds_of = [&](std::uint64_t mask) {
        return !lowered_.flags.empty() && lowered_.flags[mask]
                   ? std::pair{lowered_.dots, lowered_.numerator_power}
                   : std::pair{dots, numerator_power};
    };
    // Counted before they are listed, up to one past the limit.
    const std::int64_t limit =
        std::min<std::int64_t>(max_seeds, std::numeric_limits<std::uint32_t>::max() - 1);
    std::int64_t count = 0;
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << family_.lines); ++mask) {
        if (!family_.zero_line_sectors[mask]) {
            const int held = __builtin_popcountll(mask);
            const auto [sector_dots, sector_numerator_power] = bounds_of(mask);
            std::int64_t ways;
            // Each factor is at most limit + 1, which can be 2^32 - 1, so the product may pass 63
            // bits; it then surely passes the limit too. One held position with 1 dot and one
            // other with numerator power 1 give 2 * 2 = 4.
            if (__builtin_mul_overflow(spreads(held, sector_dots, limit),
                                       spreads(n - held, sector_numerator_power, limit), &ways)) {
                ways = limit + 1;
            }
            // Capping at each step keeps the sum from overflowing however many sectors there are;
            // one past the limit is enough to tell that it was passed.
            count = std::min(count + std::min(ways, limit + 1), limit + 1);
        }
    }
    // When max_seeds is within the 32-bit limit, limit equals it and this test catches the excess.
    // With a larger max_seeds the count stops at limit + 1, and the next test catches it.
    if (count > max_seeds) {
        throw std::length_error("the seeds would be more than " + std::to_string(max_seeds));
    }
    if (count > limit) {
        throw std::length_error("the seeds would be 2^32 or more");
    }
    std::vector<std::int32_t> listed;
    listed.reserve(static_cast<std::size_t>(count) * positions_);
    for_each_seed(family_, bounds_of,
                  [&](const std::int32_t* a) { listed.insert(listed.end(), a, a + positions_); });
    seed_count_ = static_cast<std::size_t>(count);
    seeds_.resize(listed.size());
    // The order holds 32-bit indices into the list, which the limit on the count makes sufficient.
    const std::vector<std::uint32_t> order = complexity_order(listed, positions_);
    for (std::size_t s = 0; s < order.size(); ++s) {
        std::memcpy(&seeds_[s * positions_], &listed[order[s] * positions_],
                    positions_ * sizeof(std::int32_t));
    }
    // The size must stay a power of two, since slots are found by masking with size - 1. A slot
    // holds an integral's number plus one, and 0 marks it empty.
    table_.assign(std::size_t{1} << 10, 0);
}

// Probes slot after slot from the hash, wrapping at the end, until the exponents match or an empty
// slot shows that the integral is unknown (-1). The search ends because intern() keeps at least
// half of the slots empty.
std::int64_t Seeding::find(const std::int32_t* a) const {
    const std::size_t slots = table_.size() - 1;
    for (std::size_t h = hash_of(a, positions_) & slots;; h = (h + 1) & slots) {
        const std::uint32_t entry = table_[h];
        if (entry == 0) {
            return -1;
        }
        if (std::memcmp(&integrals_[(entry - 1) * positions_], a,
                        positions_ * sizeof(std::int32_t)) == 0) {
            return entry - 1;
        }
    }
}

// Enters the integrals again under their present numbers. They are distinct, so a free slot is all
// that is looked for; size must be a power of two above their count.
void Seeding::rebuild_table(std::size_t size) {
    table_.assign(size, 0);
    const std::size_t slots = table_.size() - 1;
    for (std::size_t i = 0; i < integral_count_; ++i) {
        std::size_t h = hash_of(&integrals_[i * positions_], positions_) & slots;
        while (table_[h] != 0) {
            h = (h + 1) & slots;
        }
        table_[h] = static_cast<std::uint32_t>(i + 1);
    }
}

// Gives the number of the integral, appending it when it is new. The exponents must not lie inside
// integrals_, because the insertion may move that storage; the callers pass seeds or buffers of
// their own.
std::uint32_t Seeding::intern(const std::int32_t* a) {
    const std::size_t slots = table_.size() - 1;
    std::size_t h = hash_of(a, positions_) & slots;
    for (;; h = (h + 1) & slots) {
        const std::uint32_t entry = table_[h];
        if (entry == 0) {
            break;
        }
        if (std::memcmp(&integrals_[(entry - 1) * positions_], a,
                        positions_ * sizeof(std::int32_t)) == 0) {
            return entry - 1;
        }
    }
    // The table stores number + 1 in 32 bits, so the largest number must leave room for the one
    // added.
    if (integral_count_ >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("the equations hold more than 2^32 integrals");
    }
    integrals_.insert(integrals_.end(), a, a + positions_);
    const auto number = static_cast<std::uint32_t>(integral_count_++);
    table_[h] = number + 1;
    // Grown only after the new entry is written, as h belongs to the old size. From 1024 slots the
    // 513th integral brings the table to 2048.
    if (2 * integral_count_ > table_.size()) {
        rebuild_table(2 * table_.size());
    }
    return number;
}

// end is a position in the seed list, not a number of seeds to add: after expand(100), expand(150)
// does the seeds 100 to 149. An end equal to what is already done adds nothing.
void Seeding::expand(std::size_t end) {
    if (finished_) {
        throw std::logic_error("the seeding is finished");
    }
    if (end < expanded_ || end > seed_count_) {
        throw std::out_of_range("expand: the seeds end at " + std::to_string(end) +
                                ", not within " + std::to_string(expanded_) + " to " +
                                std::to_string(seed_count_));
    }
    const std::size_t n = positions_;
    const std::uint64_t line_masks = std::uint64_t{1} << family_.lines;
    // The terms of one equation: its integrals and their coefficients.
    std::vector<std::int32_t> exps;
    std::vector<std::int64_t> c0, c1;
    std::vector<std::int32_t> b(n);
    // Adds d0 + d1 * d to the coefficient of integral a, joining it with a term the equation
    // already has. A sum that cancels stays in the list as zeros and is skipped later.
    const auto add = [&](const std::int32_t* a, std::int64_t d0, std::int64_t d1) {
        const std::size_t terms = c0.size();
        for (std::size_t t = 0; t < terms; ++t) {
            if (std::memcmp(&exps[t * n], a, n * sizeof(std::int32_t)) == 0) {
                c0[t] = sum(c0[t], d0);
                c1[t] = sum(c1[t], d1);
                return;
            }
        }
        exps.insert(exps.end(), a, a + n);
        c0.push_back(d0);
        c1.push_back(d1);
    };
    for (; expanded_ < end; ++expanded_) {
        const std::int32_t* seed = &seeds_[expanded_ * n];
        const std::uint64_t mask = sector_mask(seed, n);
        for (const IbpOperator& op : family_.operators) {
            exps.clear();
            c0.clear();
            c1.clear();
            if (op.d_coefficient != 0) {
                add(seed, 0, op.d_coefficient);
            }
            for (const OperatorTerm& term : op.terms) {
                // The seed's exponent is a factor of every shift of this term, so a zero exponent
                // drops the whole term.
                const std::int64_t ak = seed[term.position];
                if (ak == 0) {
                    continue;
                }
                for (const SeedShift& shift : term.shifts) {
                    std::copy(seed, seed + n, b.begin());
                    std::uint64_t m = mask;
                    for (const auto& [x, step] : shift.moves) {
                        b[x] += step;
                        // The mask follows the exponents move by move: lowering an exponent from 1
                        // to 0 clears its bit, raising it from 0 to 1 sets it. Reading b[x] after
                        // the step keeps this right when one shift moves a position twice.
                        m = b[x] > 0 ? m | std::uint64_t{1} << x : m & ~(std::uint64_t{1} << x);
                    }
                    // A mask this large has a positive exponent beyond the lines, and such
                    // integrals are dropped like those of zero sectors. The comparison must come
                    // first, since the flags end at line_masks.
                    if (m >= line_masks || family_.zero_line_sectors[m]) {
                        continue;
                    }
                    add(b.data(), product(ak, shift.coefficient), 0);
                }
            }
            // Starts at 0 because gcd(0, x) is x. Terms 6 and -4 + 2d have content 2 and are
            // stored as 3 and -2 + d.
            std::uint64_t content = 0;
            bool any = false;
            for (std::size_t t = 0; t < c0.size(); ++t) {
                if (c0[t] != 0 || c1[t] != 0) {
                    any = true;
                    content =
                        std::gcd(content, static_cast<std::uint64_t>(c0[t] < 0 ? -c0[t] : c0[t]));
                    content =
                        std::gcd(content, static_cast<std::uint64_t>(c1[t] < 0 ? -c1[t] : c1[t]));
                }
            }
            // Everything cancelled; going on would record an equation without entries.
            if (!any) {
                continue;
            }
            const auto g = static_cast<std::int64_t>(content);
            for (std::size_t t = 0; t < c0.size(); ++t) {
                if (c0[t] != 0 || c1[t] != 0) {
                    // Interned only now, so an integral whose terms all cancelled gets no number
                    // from this equation.
                    entries_.push_back({intern(&exps[t * n]), c0[t] / g, c1[t] / g});
                }
            }
            equation_starts_.push_back(entries_.size());
        }
    }
}

void Seeding::add_symmetry_equations() {
    const std::size_t n = positions_;
    const auto lines = static_cast<std::size_t>(family_.lines);
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::int32_t> b(n);
    for (std::size_t s = 0; s < seed_count_; ++s) {
        const std::int32_t* a = &seeds_[s * n];
        // A symmetry of the lines alone says nothing about the other positions, so it is applied
        // only to seeds that are zero there.
        const bool plain = std::all_of(a + lines, a + n, [](std::int32_t x) { return x == 0; });
        for (const std::vector<int>& sigma : family_.symmetries) {
            if (sigma.size() < n && !plain) {
                continue;
            }
            std::copy(a, a + n, b.begin());
            for (std::size_t k = 0; k < sigma.size(); ++k) {
                // Position k takes the exponent at sigma[k]: sigma (1, 2, 0) turns (5, 6, 7) into
                // (6, 7, 5). Positions past a shorter sigma keep the copied value.
                b[k] = a[sigma[k]];
            }
            // The symmetry maps the seed to itself, and the equation would be the integral minus
            // itself.
            if (std::equal(a, a + n, b.begin())) {
                continue;
            }
            // Putting the more complex one first gives a pair the same key from either side. If
            // swapping two lines maps (2, 1) to (1, 2), both seeds lead to (2, 1) minus (1, 2),
            // and the second is dropped.
            const bool a_first =
                more_complex(a, complexity_of(a, n), b.data(), complexity_of(b.data(), n), n);
            const std::uint32_t first = intern(a_first ? a : b.data());
            const std::uint32_t second = intern(a_first ? b.data() : a);
            if (!seen.insert(std::uint64_t{first} << 32 | second).second) {
                continue;
            }
            entries_.push_back({first, 1, 0});
            entries_.push_back({second, -1, 0});
            equation_starts_.push_back(entries_.size());
        }
    }
}

// Replaces the numbers given in order of discovery by ranks, 0 being the most complex integral.
// index inverts order: for order (2, 0, 1) the old numbers 0, 1, 2 become 1, 2, 0.
void Seeding::number_integrals() {
    const std::size_t n = positions_;
    const std::vector<std::uint32_t> order = complexity_order(integrals_, n);
    std::vector<std::uint32_t> index(order.size());
    std::vector<std::int32_t> numbered(integrals_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        index[order[i]] = static_cast<std::uint32_t>(i);
        std::memcpy(&numbered[i * n], &integrals_[order[i] * n], n * sizeof(std::int32_t));
    }
    integrals_ = std::move(numbered);
    for (SeedingEntry& entry : entries_) {
        entry.integral = index[entry.integral];
    }
    // The new numbers have upset the order within the equations, so each is sorted again, its most
    // complex integral first.
    for (std::size_t e = 0; e + 1 < equation_starts_.size(); ++e) {
        std::sort(
            entries_.begin() + static_cast<std::ptrdiff_t>(equation_starts_[e]),
            entries_.begin() + static_cast<std::ptrdiff_t>(equation_starts_[e + 1]),
            [](const SeedingEntry& x, const SeedingEntry& y) { return x.integral < y.integral; });
    }
    // The table still holds the old numbers, and finish() looks up the targets through it next.
    // The count is unchanged, so the size can stay.
    rebuild_table(table_.size());
}

// The order of the steps matters: the symmetry equations may intern new integrals, so they come
// before the numbering, and the targets are stored by their final numbers, so they come after it.
void Seeding::finish() {
    if (finished_) {
        throw std::logic_error("the seeding is finished");
    }
    if (expanded_ != seed_count_) {
        throw std::logic_error("finish: " + std::to_string(seed_count_ - expanded_) +
                               " seeds are not expanded");
    }
    add_symmetry_equations();
    number_integrals();
    // The targets stay one below the system's bounds, but not below 0: 3 dots and numerator power
    // 2 give 2 and 1. Lowered sectors get the same bounds as the others.
    const std::pair target_bounds{std::max<std::int64_t>(dots_ - 1, 0),
                                  std::max<std::int64_t>(numerator_power_ - 1, 0)};
    for_each_seed(
        family_, [&](std::uint64_t) { return target_bounds; },
        [&](const std::int32_t* a) {
            const std::int64_t index = find(a);
            // An integral that appears in no equation has no number and is not made a target.
            if (index >= 0) {
                targets_.push_back(static_cast<std::size_t>(index));
            }
        });
    // They were found sector by sector, which is not the order of their numbers.
    std::sort(targets_.begin(), targets_.end());
    finished_ = true;
}

// Points at the integral's positions_ exponents; index must be below the number of integrals.
// Later calls of expand() or finish() can move the storage, so the pointer should not be kept
// across them.
const std::int32_t* Seeding::integral(std::size_t index) const {
    return &integrals_[index * positions_];
}

}  // namespace ibp_core
