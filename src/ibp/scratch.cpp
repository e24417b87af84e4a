#include <type_traits>

#include <flint/fmpz.h>

#include "ibp/scratch.h"
#include "poly/memory.h"
#include "poly/tuning.h"

namespace ibp_core {

Scratch& Scratch::for_this_thread() {
    thread_local Scratch scratch;
    return scratch;
}

void Scratch::release() {
    // What a small reduction leaves is kept for the next one; storage that
    // grew for large rows or coefficients goes back.
    using tuning::small_buffer;
    using tuning::small_poly;
    using tuning::small_row;
    auto trim = [](FlintPoly& p) {
        if (p.poly->alloc > small_poly) {
            p = FlintPoly();
        }
    };
    for (FlintPoly* p : {&product, &g, &h, &u, &q, &minus_q, &remainder}) {
        trim(*p);
    }
    if (merged.size() > small_row) {
        Row().swap(merged);
    } else {
        for (Term& t : merged) {
            trim(t.second);
        }
    }
    if (quotients.size() > small_row) {
        std::vector<FlintPoly>().swap(quotients);
    } else {
        for (FlintPoly& p : quotients) {
            trim(p);
        }
    }
    // Buffers of plain numbers, as large as the longest row or coefficient
    // a reduction met.
    auto trim_buffer = [](auto& v) {
        if (v.capacity() > small_buffer) {
            std::remove_reference_t<decltype(v)>().swap(v);
        }
    };
    if (mod_buf[0].capacity() > small_buffer || mod_buf[1].capacity() > small_buffer) {
        // The two go together (buffer 1 is never shorter than buffer 0).
        std::vector<mp_limb_t>().swap(mod_buf[0]);
        std::vector<mp_limb_t>().swap(mod_buf[1]);
    }
    trim_buffer(gcd_image);
    trim_buffer(added);
    trim_buffer(changes);
    trim_buffer(places);
    trim_buffer(candidates);
    trim_buffer(quotient_of);
    std::vector<FlintPoly>().swap(spare);
    // FLINT's list of free big integers, when a large reduction grew it.
    memory::trim_free_integers();
    fmpz_zero(content);
    fmpz_zero(integer_gcd);
    factor_of_pivot = FactorOfPivot();
}

}  // namespace ibp_core
