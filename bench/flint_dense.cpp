// Dense peer for the benchmark: reads a linear system with polynomial
// coefficients, reduces it with FLINT's fraction-free fmpz_poly_mat_rref and
// writes the reduced rows.
//
//   flint_dense INPUT OUTPUT
//
// Text formats (whitespace separated, integers in decimal):
//   INPUT   rows cols, then per row: nterms, then per term: col len c0 .. c(len-1)
//   OUTPUT  "seconds" S, "maxrss_kb" K, "rank" r, den as len c0 ..,
//           then r rows in the INPUT row format (zero entries left out)
// Coefficients are listed from the constant term up. Only the elimination is
// timed; reading and writing are not.
#include <flint/fmpz.h>
#include <flint/fmpz_poly.h>
#include <flint/fmpz_poly_mat.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

bool read_poly(std::istream& in, fmpz_poly_t p, fmpz_t c) {
    long len = 0;
    if (!(in >> len) || len < 0) return false;
    fmpz_poly_zero(p);
    std::string tok;
    for (long i = 0; i < len; ++i) {
        if (!(in >> tok) || fmpz_set_str(c, tok.c_str(), 10) != 0) return false;
        fmpz_poly_set_coeff_fmpz(p, i, c);
    }
    return true;
}

void write_poly(std::FILE* out, const fmpz_poly_t p) {
    const slong len = fmpz_poly_length(p);
    std::fprintf(out, " %ld", static_cast<long>(len));
    for (slong i = 0; i < len; ++i) {
        std::fputc(' ', out);
        fmpz_fprint(out, p->coeffs + i);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    long rows = 0, cols = 0;
    if (!(in >> rows >> cols) || rows < 0 || cols < 0) {
        std::fprintf(stderr, "bad header in %s\n", argv[1]);
        return 2;
    }
    fmpz_poly_mat_t a, r;
    fmpz_poly_mat_init(a, rows, cols);
    fmpz_poly_mat_init(r, rows, cols);
    fmpz_t c;
    fmpz_init(c);
    for (long i = 0; i < rows; ++i) {
        long nterms = 0;
        if (!(in >> nterms)) {
            std::fprintf(stderr, "truncated input at row %ld\n", i);
            return 2;
        }
        for (long t = 0; t < nterms; ++t) {
            long col = -1;
            if (!(in >> col) || col < 0 || col >= cols ||
                !read_poly(in, fmpz_poly_mat_entry(a, i, col), c)) {
                std::fprintf(stderr, "bad term at row %ld\n", i);
                return 2;
            }
        }
    }

    fmpz_poly_t den;
    fmpz_poly_init(den);
    const auto start = std::chrono::steady_clock::now();
    const slong rank = fmpz_poly_mat_rref(r, den, a);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 2;
    }
    std::fprintf(out, "seconds %.6f\nmaxrss_kb %ld\nrank %ld\nden", seconds,
                 static_cast<long>(usage.ru_maxrss), static_cast<long>(rank));
    write_poly(out, den);
    std::fputc('\n', out);
    for (slong i = 0; i < rank; ++i) {
        long nterms = 0;
        for (slong j = 0; j < cols; ++j) nterms += !fmpz_poly_is_zero(fmpz_poly_mat_entry(r, i, j));
        std::fprintf(out, "%ld", nterms);
        for (slong j = 0; j < cols; ++j) {
            if (fmpz_poly_is_zero(fmpz_poly_mat_entry(r, i, j))) continue;
            std::fprintf(out, " %ld", static_cast<long>(j));
            write_poly(out, fmpz_poly_mat_entry(r, i, j));
        }
        std::fputc('\n', out);
    }
    std::fclose(out);

    fmpz_clear(c);
    fmpz_poly_clear(den);
    fmpz_poly_mat_clear(r);
    fmpz_poly_mat_clear(a);
    return 0;
}
