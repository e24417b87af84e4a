// FlintPoly: a polynomial in one variable with arbitrary-precision integer
// coefficients, a value type around one FLINT fmpz_poly_t.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <flint/fmpz_poly.h>

namespace ibp_poly {

class FlintPoly {
public:
    // The FLINT polynomial itself; always initialised, always normalised.
    fmpz_poly_t poly;

    // The zero polynomial: no storage yet, exactly as fmpz_poly_init leaves
    // it (done inline: this runs for every term a reduction produces).
    FlintPoly() noexcept { set_empty(); }
    // The constant polynomial n (n = 0 gives the zero polynomial).
    explicit FlintPoly(int n);
    // The polynomial sum_i v[i] x^i.
    explicit FlintPoly(const std::vector<std::int64_t>& v);

    FlintPoly(const FlintPoly& other);
    FlintPoly& operator=(const FlintPoly& other);
    // Moves hand the FLINT polynomial over without copying its coefficients;
    // the source is left a valid polynomial (zero after construction, the
    // target's old value after assignment).
    FlintPoly(FlintPoly&& other) noexcept {
        *poly = *other.poly;
        other.set_empty();
    }
    FlintPoly& operator=(FlintPoly&& other) noexcept {
        std::swap(*poly, *other.poly);
        return *this;
    }
    // A polynomial that never held coefficients (such as one moved from)
    // owns no storage and needs no call into FLINT.
    ~FlintPoly() {
        if (poly->coeffs != nullptr) {
            fmpz_poly_clear(poly);
        }
    }

    // FLINT's pretty form with variable "x", e.g. "x^2+2*x+1"; "0" for zero.
    std::string to_string() const;
    // Coefficient i is that of x^i.  Throws std::overflow_error when a
    // coefficient lies outside the signed 64-bit range rather than returning
    // truncated bits.
    std::vector<std::int64_t> get_coeffs() const;
    bool is_zero() const noexcept;
    // Number of stored coefficients: degree + 1, 0 for the zero polynomial.
    long length() const noexcept;

private:
    void set_empty() noexcept {
        poly->coeffs = nullptr;
        poly->alloc = 0;
        poly->length = 0;
    }

public:
    friend FlintPoly operator*(const FlintPoly& a, const FlintPoly& b);
    friend FlintPoly operator-(const FlintPoly& a, const FlintPoly& b);
    // Quotient of division with remainder; throws std::domain_error when b
    // is the zero polynomial (FLINT itself would abort the process).
    friend FlintPoly operator/(const FlintPoly& a, const FlintPoly& b);
    // Greatest common divisor over Z[x], with a non-negative leading coefficient.
    friend FlintPoly gcd(const FlintPoly& a, const FlintPoly& b);
};

}  // namespace ibp_poly
