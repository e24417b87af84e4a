// The work of every block of forward elimination, measured on one thread:
// the input of bench/schedule.py, which simulates the passes on many cores.
//
//   block_work SYSTEM.txt > work.json
//
// SYSTEM.txt: the number of equations, then per equation its number of
// terms and per term the index, the number of coefficients and the
// coefficients (lowest first), all separated by white space.  Prints one
// JSON object: per pass the rows and CPU seconds of every reduced block,
// the CPU seconds of the whole forward elimination and of back
// substitution.
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <flint/fmpz_poly.h>

#include "ibp/core.h"

using namespace ibp_core;
using ibp_poly::FlintPoly;

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: block_work SYSTEM.txt\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::size_t n = 0;
    in >> n;
    std::vector<Row> rows;
    rows.reserve(n);
    std::string word;
    for (std::size_t e = 0; e < n; ++e) {
        std::size_t terms = 0;
        in >> terms;
        Ibp eq;
        for (std::size_t t = 0; t < terms; ++t) {
            int k = 0;
            long len = 0;
            in >> k >> len;
            FlintPoly c;
            fmpz_poly_fit_length(c.poly, len);
            for (long i = 0; i < len; ++i) {
                in >> word;
                fmpz_set_str(c.poly->coeffs + i, word.c_str(), 10);
            }
            _fmpz_poly_set_length(c.poly, len);
            _fmpz_poly_normalise(c.poly);
            eq.emplace(k, std::move(c));
        }
        rows.push_back(to_row(std::move(eq)));
    }
    if (!in) {
        std::cerr << "could not read " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::vector<std::pair<std::size_t, double>>> passes;
    Host host;
    host.block_work = [&](std::size_t pass, std::size_t block_rows, double seconds) {
        if (passes.size() <= pass) {
            passes.resize(pass + 1);
        }
        passes[pass].emplace_back(block_rows, seconds);
    };
    const double start = cpu_seconds();
    std::vector<PivotRow> pivots = forward(sort_into_blocks(std::move(rows)), false, host);
    const double forward_s = cpu_seconds() - start;
    backward(pivots, false, host);
    const double backward_s = cpu_seconds() - start - forward_s;
    std::cout << "{\"forward_s\": " << forward_s << ", \"backward_s\": " << backward_s
              << ", \"passes\": [";
    for (std::size_t p = 0; p < passes.size(); ++p) {
        std::cout << (p ? ",\n" : "\n") << "[";
        for (std::size_t b = 0; b < passes[p].size(); ++b) {
            std::cout << (b ? ", " : "") << "[" << passes[p][b].first << ", " << passes[p][b].second
                      << "]";
        }
        std::cout << "]";
    }
    std::cout << "]}\n";
    return 0;
}
