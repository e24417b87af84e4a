#include "flint_poly.h"

#include <memory>
#include <stdexcept>

#include <flint/flint.h>
#include <flint/fmpz.h>
#include <flint/fmpz_vec.h>

#include "poly/short_poly_ops.h"

namespace ibp_poly {

FlintPoly::FlintPoly(int n) {
    fmpz_poly_init(poly);
    fmpz_poly_set_si(poly, static_cast<slong>(n));
}

FlintPoly::FlintPoly(const std::vector<std::int64_t>& v) {
    fmpz_poly_init(poly);
    try {
        for (std::size_t i = 0; i < v.size(); ++i) {
            fmpz_poly_set_coeff_si(poly, static_cast<slong>(i), static_cast<slong>(v[i]));
        }
    } catch (...) {
        // Out of memory: no destructor runs for a constructor that throws.
        fmpz_poly_clear(poly);
        throw;
    }
}

FlintPoly::FlintPoly(const FlintPoly& other) {
    // Storage at once, as much as malloc hands out for len words anyway: a
    // copy that a reduction goes on to change then mostly grows in place.
    // Word-size coefficients (the common case) are plain values and are
    // copied as such, only the large ones go through fmpz_set; the slots
    // beyond len are zero, as FLINT expects of unused storage.
    const slong len = other.poly->length;
    if (len == 0) {
        set_empty();
        return;
    }
    const slong alloc = short_poly::storage_size(len);
    fmpz* coeffs = static_cast<fmpz*>(flint_malloc(static_cast<std::size_t>(alloc) * sizeof(fmpz)));
    const fmpz* from = other.poly->coeffs;
    for (slong i = 0; i < len; ++i) {
        if (COEFF_IS_MPZ(from[i])) {
            fmpz_init(coeffs + i);
            try {
                fmpz_set(coeffs + i, from + i);
            } catch (...) {
                // Out of memory: what was copied goes back.
                _fmpz_vec_clear(coeffs, i + 1);
                throw;
            }
        } else {
            coeffs[i] = from[i];
        }
    }
    for (slong i = len; i < alloc; ++i) {
        coeffs[i] = 0;
    }
    poly->coeffs = coeffs;
    poly->alloc = alloc;
    poly->length = len;
}

FlintPoly& FlintPoly::operator=(const FlintPoly& other) {
    if (this != &other) {
        fmpz_poly_set(poly, other.poly);
    }
    return *this;
}

std::string FlintPoly::to_string() const {
    std::unique_ptr<char, void (*)(void*)> text(fmpz_poly_get_str_pretty(poly, "x"), flint_free);
    return std::string(text.get());
}

std::vector<std::int64_t> FlintPoly::get_coeffs() const {
    const slong len = fmpz_poly_length(poly);
    std::vector<std::int64_t> coeffs(static_cast<std::size_t>(len), 0);
    for (slong i = 0; i < len; ++i) {
        const fmpz* c = poly->coeffs + i;
        if (!fmpz_fits_si(c)) {
            throw std::overflow_error("coefficient does not fit in a signed 64-bit integer");
        }
        coeffs[static_cast<std::size_t>(i)] = fmpz_get_si(c);
    }
    return coeffs;
}

bool FlintPoly::is_zero() const noexcept { return fmpz_poly_is_zero(poly) != 0; }

long FlintPoly::length() const noexcept { return fmpz_poly_length(poly); }

FlintPoly operator*(const FlintPoly& a, const FlintPoly& b) {
    FlintPoly r;
    fmpz_poly_mul(r.poly, a.poly, b.poly);
    return r;
}

FlintPoly operator-(const FlintPoly& a, const FlintPoly& b) {
    FlintPoly r;
    fmpz_poly_sub(r.poly, a.poly, b.poly);
    return r;
}

FlintPoly operator/(const FlintPoly& a, const FlintPoly& b) {
    if (b.is_zero()) {
        throw std::domain_error("division by the zero polynomial");
    }
    FlintPoly r;
    fmpz_poly_div(r.poly, a.poly, b.poly);
    return r;
}

FlintPoly gcd(const FlintPoly& a, const FlintPoly& b) {
    FlintPoly r;
    fmpz_poly_gcd(r.poly, a.poly, b.poly);
    return r;
}

}  // namespace ibp_poly
