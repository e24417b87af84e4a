// Allocations of FLINT and GMP that fail: every reduction ends with its
// result or std::bad_alloc, unwinding through FLINT's and GMP's frames, and
// leaves nothing behind that a later reduction trips over (the sanitizer
// and memcheck builds catch a dangling or doubly freed pointer).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <flint/fmpz_poly.h>

#include "ibp/core.h"
#include "ibp/ibp.h"
#include "poly/memory.h"

using ibp_poly::FlintPoly;

namespace {

std::string str(const std::vector<PivotIbp>& rows) {
    std::string out;
    for (const auto& [p, eq] : rows) {
        out += std::to_string(p) + ":";
        for (const auto& [k, c] : eq) {
            out += " " + std::to_string(k) + "=" + c.to_string();
        }
        out += "\n";
    }
    return out;
}

std::string str(const IbpSystem& sys) {
    std::vector<PivotIbp> rows;
    for (const Ibp& eq : sys) {
        rows.emplace_back(0, eq);
    }
    return str(rows);
}

// c * (x + 2^50 + c)^k: coefficients of several limbs, whose products and
// gcds go through GMP.
FlintPoly big(std::int64_t c, int k) {
    const FlintPoly base(std::vector<std::int64_t>{(std::int64_t(1) << 50) + c, 1});
    FlintPoly r(static_cast<int>(c));
    for (int i = 0; i < k; ++i) {
        r = r * base;
    }
    return r;
}

// A chain of equations with big coefficients that share factors.
IbpSystem big_system() {
    IbpSystem sys;
    for (int i = 0; i < 8; ++i) {
        Ibp eq;
        eq[i] = big(i + 2, 1 + i % 3);
        eq[i + 1] = big(i + 3, 2);
        eq[i + 3] = big(1 - i, 1 + i % 2);
        sys.push_back(eq);
    }
    return sys;
}

const IbpSystem small_system = {
    {{1, FlintPoly(2)}, {2, FlintPoly(std::vector<std::int64_t>{-2, 1})}},
    {{2, FlintPoly(3)}, {3, FlintPoly(1)}}};

// Runs f in a thread of its own, which starts with none of FLINT's integers
// cached, so that its list of them grows in the run (and clears it at the
// end); rethrows what f threw.
std::string in_new_thread(const std::function<std::string()>& f) {
    std::string result;
    std::exception_ptr error;
    std::thread([&] {
        try {
            result = f();
        } catch (...) {
            error = std::current_exception();
        }
        flint_cleanup();
    }).join();
    if (error) {
        std::rethrow_exception(error);
    }
    return result;
}

struct Workload {
    const char* name;
    std::function<std::string()> run;
};

std::vector<Workload> workloads() {
    return {
        {"solve",
         [] { return in_new_thread([] { return str(solve_ibps(big_system(), false)); }); }},
        {"replace_sint",
         [] { return in_new_thread([] { return str(replace_sint(0, big_system())); }); }},
        // Enough equations for a worker thread, whose failures stop the
        // caller's part and are thrown on the calling thread.
        {"replace_rows on 2 threads",
         [] {
             return in_new_thread([] {
                 std::vector<ibp_core::Row> rows{
                     ibp_core::to_row(Ibp{{0, big(3, 1)}, {1, big(5, 1)}})};
                 for (int i = 0; i < 520; ++i) {
                     rows.push_back(ibp_core::to_row(
                         Ibp{{0, big(i % 7 + 2, 1)}, {2 + i % 50, big(i % 5 + 1, 1)}}));
                 }
                 ibp_core::Host host;
                 host.threads = 2;
                 IbpSystem out;
                 for (ibp_core::Row& row : ibp_core::replace_rows(0, std::move(rows), host)) {
                     out.push_back(ibp_core::to_ibp(std::move(row)));
                 }
                 return str(out);
             });
         }},
        // More big integers than one block of FLINT's cache holds: its list
        // of cached integers grows past the first block's, and when it
        // cannot grow, integers are freed into a list left full.
        {"copies",
         [] {
             return in_new_thread([] {
                 const FlintPoly a(std::vector<std::int64_t>(2500, INT64_MAX));
                 const FlintPoly b(a);
                 return std::to_string(b.length());
             });
         }},
    };
}

}  // namespace

// count 1: one allocation fails (GMP's then succeeds from the reserve);
// count -1: every allocation from that one on fails, as when memory is out.
class FailedAllocation : public ::testing::TestWithParam<long> {
protected:
    void SetUp() override { memory::install(); }
    void TearDown() override { memory::testing::fail_allocations(-1, 0); }
};

TEST_P(FailedAllocation, EndsWithTheResultOrBadAlloc) {
    const long count = GetParam();
    const char* runs_wanted = std::getenv("IBP_MEMORY_TEST_RUNS");
    const long runs = runs_wanted != nullptr ? std::atol(runs_wanted) : 200;
    const std::string small = str(solve_ibps(small_system, false));
    for (const Workload& work : workloads()) {
        const std::string expected = work.run();
        memory::testing::fail_allocations(LONG_MAX, 0);
        work.run();
        const long attempts = memory::testing::attempts();
        ASSERT_GT(attempts, 100) << work.name;
        int failed = 0;
        // Every attempt, or an even sample of them (IBP_MEMORY_TEST_RUNS,
        // 200 by default).
        for (long first = 0; first < attempts; first += attempts / runs + 1) {
            memory::testing::fail_allocations(first, count);
            try {
                const std::string got = work.run();
                memory::testing::fail_allocations(-1, 0);
                EXPECT_EQ(got, expected) << work.name << ", failing from attempt " << first;
            } catch (const std::bad_alloc&) {
                ++failed;
            }
            memory::testing::fail_allocations(-1, 0);
            ASSERT_EQ(str(solve_ibps(small_system, false)), small)
                << work.name << ", after failing from attempt " << first;
            EXPECT_TRUE(memory::reserve_held());
        }
        EXPECT_GT(failed, 0) << work.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, FailedAllocation, ::testing::Values(1L, -1L));

// FLINT's abort hook throws; FLINT works on afterwards.
TEST(Allocator, FlintAbortThrows) {
    memory::install();
    fmpz_poly_t a;
    fmpz_poly_t zero;
    fmpz_poly_init(a);
    fmpz_poly_init(zero);
    fmpz_poly_set_si(a, 5);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(fmpz_poly_div(a, a, zero), memory::FlintAbort);
    const std::string said =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("ivision by zero"), std::string::npos) << said;
    fmpz_poly_clear(a);
    fmpz_poly_clear(zero);
    EXPECT_EQ(str(solve_ibps(small_system, false)), str(solve_ibps(small_system, false)));
}

// FLINT's list of free big integers is dropped whole when it grows long
// (the scratch of a reduction does so between calls), while integers of a
// block wholly in use live on; freeing one of them makes the list anew,
// inside the free, where nothing may throw. With every allocation failing,
// the list's first bytes come from the reserve: the free completes, and
// numbers work on once memory is back.
TEST(Allocator, FreeingAnIntegerAfterTheFreeListWasDroppedWhenMemoryIsOut) {
    memory::install();
    const std::string small = str(solve_ibps(small_system, false));
    std::string after;
    bool freed = false;
    std::thread([&] {
        // More integers than FLINT's first block of them holds: the first
        // block is wholly in use, so dropping the list leaves it live.
        std::vector<fmpz> numbers(5000);
        for (fmpz& x : numbers) {
            fmpz_init(&x);
            fmpz_set_ui(&x, 3);
            fmpz_pow_ui(&x, &x, 100);
        }
        _fmpz_cleanup();
        memory::testing::fail_allocations(0, -1);
        fmpz_clear(&numbers[0]);
        freed = true;
        memory::testing::fail_allocations(-1, 0);
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            fmpz_clear(&numbers[i]);
        }
        after = str(solve_ibps(small_system, false));
        flint_cleanup();
    }).join();
    EXPECT_TRUE(freed);
    EXPECT_EQ(after, small);
    EXPECT_TRUE(memory::restore_reserve());
}
