#include "poly/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include <gmp.h>

#include <flint/flint.h>
#include <flint/fmpz.h>

#include "poly/tuning.h"

#if !IBP_HEAP_MALLOC
#include <dlfcn.h>
#include <link.h>
#endif

// FLINT's cache of big integers for this thread (the memory manager of
// fmpz in FLINT's default build, 2.9 and 3.x): the list of cached
// integers, how many it holds and how many it has room for.  Private to
// FLINT, and declared here only: the allocation functions must recognise
// the list when it grows (it grows while integers are freed, where nothing
// may throw), and trim_free_integers() gives back a list that grew large.
extern "C" FLINT_TLS_PREFIX __mpz_struct** mpz_free_arr;
extern "C" FLINT_TLS_PREFIX ulong mpz_free_num;
extern "C" FLINT_TLS_PREFIX ulong mpz_free_alloc;

// GMP's own allocation functions (exported by libgmp, declared in its
// internal header only), to tell whether another library installed its own.
extern "C" {
void* __gmp_default_allocate(std::size_t);
void* __gmp_default_reallocate(void*, std::size_t, std::size_t);
void __gmp_default_free(void*, std::size_t);
}

namespace memory {

OutOfMemory::OutOfMemory(const char* library, std::size_t bytes) noexcept {
    std::snprintf(message_, sizeof message_, "out of memory: %s could not allocate %zu bytes",
                  library, bytes);
}

OutOfMemory::OutOfMemory() noexcept {
    std::snprintf(message_, sizeof message_, "out of memory: GMP drew on the memory reserve");
}

FlintAbort::FlintAbort()
    : std::runtime_error(
          "FLINT stopped an operation with an error it cannot recover from "
          "(its message is printed above)") {}

namespace {

// The heap: mimalloc's functions, looked up in its library, or the C
// library's.
namespace heap {

// The functions of the heap in use: mimalloc's, or the C library's.
struct Functions {
    void* (*allocate)(std::size_t);
    void* (*allocate_zeroed)(std::size_t);
    void* (*reallocate)(void*, std::size_t);
    void (*release)(void*);
    // Whether FLINT's and GMP's numbers are on them too (else on malloc).
    bool numbers;
    char name[32];
    // mimalloc's option setter, collector and the delay it had at the
    // start (null, null, 0 on malloc).
    void (*set_option)(int, long);
    void (*collect)(bool);
    long purge_delay;
};

// mimalloc's option of how many milliseconds a freed page stays committed
// for reuse ("decommit_delay" in 2.0, "purge_delay" in 2.1: the same place
// in the options of every 2.x version).
constexpr int purge_delay_option = 15;

void* c_allocate_zeroed(std::size_t n) { return std::calloc(1, n); }

Functions c_library() {
    return Functions{std::malloc, c_allocate_zeroed, std::realloc, std::free, true,
                     "malloc",    nullptr,           nullptr,      0};
}

#if !IBP_HEAP_MALLOC
template <typename F>
bool look_up(void* library, const char* symbol, F& f) {
    f = reinterpret_cast<F>(dlsym(library, symbol));
    return f != nullptr;
}

// Whether FLINT's and GMP's libraries were loaded after this code (as its
// dependencies): then every number they hold was made through the
// allocation functions installed when this code starts, and their blocks
// can all be on mimalloc.  A library loaded before (by another extension
// that shares FLINT or GMP with this one) may hold numbers from malloc,
// which only free() may take back.
bool numbers_made_here() {
    struct Search {
        const char* self;
        bool self_seen;
        bool loaded_before;
    } search{reinterpret_cast<const char*>(&numbers_made_here), false, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const char* start =
                    reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
                if (segment.p_type == PT_LOAD && s.self >= start &&
                    s.self < start + segment.p_memsz) {
                    s.self_seen = true;
                    return 1;
                }
            }
            const char* name = std::strrchr(info->dlpi_name, '/');
            name = name != nullptr ? name + 1 : info->dlpi_name;
            if (std::strncmp(name, "libgmp.so", 9) == 0 ||
                std::strncmp(name, "libflint.so", 11) == 0) {
                s.loaded_before = true;
            }
            return 0;
        },
        &search);
    return search.self_seen && !search.loaded_before;
}

Functions open_mimalloc() {
    // Never closed: blocks of it live until the process ends.
    void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return c_library();
    }
    Functions f{};
    int (*version)() = nullptr;
    long (*get_option)(int) = nullptr;
    if (!look_up(library, "mi_malloc", f.allocate) ||
        !look_up(library, "mi_zalloc", f.allocate_zeroed) ||
        !look_up(library, "mi_realloc", f.reallocate) || !look_up(library, "mi_free", f.release) ||
        !look_up(library, "mi_version", version) || !look_up(library, "mi_collect", f.collect) ||
        !look_up(library, "mi_option_get", get_option) ||
        !look_up(library, "mi_option_set", f.set_option)) {
        return c_library();
    }
    const int v = version();
    if (v < 200 || v >= 300) {
        return c_library();
    }
    f.numbers = numbers_made_here();
    std::snprintf(f.name, sizeof f.name, "mimalloc %d.%d.%d", v / 100, v / 10 % 10, v % 10);
    f.purge_delay = get_option(purge_delay_option);
    // Between reductions, freed memory goes back to the system at once.
    f.set_option(purge_delay_option, 0);
    return f;
}
#endif

std::atomic<Heap> chosen{Heap::mimalloc};

// The heap of the rows' storage.
const Functions& functions() {
#if IBP_HEAP_MALLOC
    static const Functions f = c_library();
#else
    static const Functions f = chosen.load() == Heap::malloc ? c_library() : open_mimalloc();
#endif
    return f;
}

// The heap of FLINT's and GMP's numbers: the same, or the C library's.
const Functions& number_functions() {
    static const Functions f = functions().numbers ? functions() : c_library();
    return f;
}

// Opens the heap (loads mimalloc's library), as the first block would.
void open() noexcept { static_cast<void>(number_functions()); }

// FLINT's and GMP's blocks: null when there is no memory (n = 0 is taken
// as 1); a failed reallocate leaves p as it was.
void* allocate(std::size_t n) noexcept { return number_functions().allocate(n == 0 ? 1 : n); }

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
    if (count == 0 || size == 0) {
        count = size = 1;
    }
    if (count > static_cast<std::size_t>(-1) / size) {
        return nullptr;
    }
    return number_functions().allocate_zeroed(count * size);
}

void* reallocate(void* p, std::size_t n) noexcept {
    return number_functions().reallocate(p, n == 0 ? 1 : n);
}

void release(void* p) noexcept { number_functions().release(p); }

// While reductions run, pages freed stay with the heap for a moment, for
// reuse; between them, they go back to the system at once.  The first
// piece of work to start and the last to end (see Work) say so.
void reduction_started() noexcept {
    const Functions& f = functions();
    if (f.set_option != nullptr) {
        f.set_option(purge_delay_option, f.purge_delay);
    }
}

void reductions_ended() noexcept {
    const Functions& f = functions();
    if (f.set_option != nullptr) {
        f.set_option(purge_delay_option, 0);
        f.collect(true);
    }
}

}  // namespace heap

// The reserve: address space held back for GMP (mapped, never touched, so it takes no
// physical memory).
constexpr std::size_t reserve_size = std::size_t{64} << 20;
std::atomic<void*> reserve{nullptr};
// Set when the reserve went back to the system for GMP.
std::atomic<bool> exhausted{false};
// How many Work scopes are open, in all threads and on this one.
std::atomic<int> open_work{0};
thread_local int open_work_here = 0;

// The test hook.
std::atomic<bool> armed{false};
std::atomic<long> attempt_count{0};
std::atomic<long> fail_first{-1};
std::atomic<long> fail_count{0};

bool failing(long n) {
    const long first = fail_first.load();
    const long count = fail_count.load();
    return first >= 0 && n >= first && (count < 0 || n - first < count);
}

// Whether the test hook makes this attempt fail.  Memory it makes fail is
// out, and the reserve, once given back, is what GMP then draws on: its
// attempts succeed until the reserve is taken back, which fails while
// attempts fail.
bool injected_failure(bool gmp = false) {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    const long n = attempt_count.fetch_add(1);
    return failing(n) && !(gmp && !reserve_held());
}

void* try_malloc(std::size_t n, bool gmp = false) {
    return injected_failure(gmp) ? nullptr : heap::allocate(n);
}
void* try_calloc(std::size_t num, std::size_t size) {
    return injected_failure() ? nullptr : heap::allocate_zeroed(num, size);
}
void* try_realloc(void* p, std::size_t n, bool gmp = false) {
    return injected_failure(gmp) ? nullptr : heap::reallocate(p, n);
}

bool release_reserve() noexcept {
    void* r = reserve.exchange(nullptr);
    if (r == nullptr) {
        return false;
    }
    munmap(r, reserve_size);
    exhausted.store(true);
    return true;
}

// attempt(), and once more after giving the reserve back when it fails.
template <typename Attempt>
void* with_reserve(Attempt attempt) {
    void* p = attempt();
    if (p == nullptr && release_reserve()) {
        p = attempt();
    }
    return p;
}

[[noreturn]] void out_of_memory(const char* library, std::size_t bytes) {
    throw OutOfMemory(library, bytes);
}

// FLINT's and GMP's allocation functions.

// FLINT grows its list of cached integers when the list is full, and
// records the new capacity before it reallocates: the list's size in the
// failing call is mpz_free_num, and the capacity recorded must go back to
// that.
bool is_cache_list(const void* p) { return p != nullptr && p == mpz_free_arr; }
// (Its first size is of 1 or 64 entries; the size is looked at first, as
// the list is thread-local data of another library, slower to reach.)
bool is_first_cache_list(std::size_t n) {
    return n <= 64 * sizeof(__mpz_struct*) && mpz_free_arr == nullptr && mpz_free_num == 0 &&
           mpz_free_alloc != 0 && n == mpz_free_alloc * sizeof(__mpz_struct*);
}

// The list grows while an integer is freed, where nothing may throw: when
// it cannot grow, the last cached integer is dropped (its digits freed, its
// place in FLINT's block of integers left unused) and the integer being
// freed takes its place.
void* grow_cache_list(void* list, std::size_t n) {
    void* p = with_reserve([&] { return try_realloc(list, n); });
    if (p != nullptr) {
        return p;
    }
    const ulong full = mpz_free_num;
    if (full == 0) {
        // An empty list that still has storage exists only after FLINT's
        // cleanup; no integer is being freed into it then.
        mpz_free_alloc = 0;
        out_of_memory("FLINT", n);
    }
    mpz_free_num = full - 1;
    mpz_clear(mpz_free_arr[full - 1]);
    mpz_free_alloc = full;
    return list;
}

void* flint_allocate(std::size_t n) {
    if (is_first_cache_list(n)) {
        // The thread's list of free integers made anew: while FLINT makes
        // new integers, or while it frees one after the list was dropped
        // (the scratch drops a long list between calls; integers of a block
        // wholly in use live on), inside a free, where nothing may throw.
        // FLINT 2 reallocates a missing list through this function.  The
        // few bytes come from the reserve if need be, as GMP's do.
        void* p = with_reserve([&] { return try_malloc(n, true); });
        if (p == nullptr) {
            mpz_free_alloc = 0;
            out_of_memory("FLINT", n);
        }
        return p;
    }
    throw_if_exhausted();
    void* p = try_malloc(n);
    if (p == nullptr) {
        out_of_memory("FLINT", n);
    }
    return p;
}

void* flint_callocate(std::size_t num, std::size_t size) {
    throw_if_exhausted();
    void* p = try_calloc(num, size);
    if (p == nullptr) {
        out_of_memory("FLINT", num * size);
    }
    return p;
}

void* flint_reallocate(void* ptr, std::size_t n) {
    if (is_cache_list(ptr)) {
        return grow_cache_list(ptr, n);
    }
    if (ptr == nullptr && is_first_cache_list(n)) {
        // As in flint_allocate, for a FLINT that reallocates a missing list
        // directly.
        void* p = with_reserve([&] { return try_realloc(nullptr, n, true); });
        if (p == nullptr) {
            mpz_free_alloc = 0;
            out_of_memory("FLINT", n);
        }
        return p;
    }
    throw_if_exhausted();
    void* p = try_realloc(ptr, n);
    if (p == nullptr) {
        out_of_memory("FLINT", n);
    }
    return p;
}

void flint_deallocate(void* ptr) { heap::release(ptr); }

void* gmp_allocate(std::size_t n) {
    void* p = with_reserve([&] { return try_malloc(n, true); });
    if (p == nullptr) {
        out_of_memory("GMP", n);
    }
    return p;
}

void* gmp_reallocate(void* ptr, std::size_t old_size, std::size_t n) {
    if (n <= old_size) {
        // Shrinking: the block as it is will do.
        void* p = try_realloc(ptr, n, true);
        return p != nullptr ? p : ptr;
    }
    void* p = with_reserve([&] { return try_realloc(ptr, n, true); });
    if (p == nullptr) {
        out_of_memory("GMP", n);
    }
    return p;
}

void gmp_deallocate(void* ptr, std::size_t) { heap::release(ptr); }

[[noreturn]] void flint_abort_hook() { throw FlintAbort(); }

}  // namespace

void choose_heap(Heap kind) noexcept { heap::chosen.store(kind); }

std::string heap_description() {
    const heap::Functions& f = heap::functions();
    return f.numbers ? f.name
                     : std::string(f.name) + " (rows; FLINT's and GMP's numbers on malloc)";
}

void* allocate_storage(std::size_t n) {
    void* p = heap::functions().allocate(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release_storage(void* p) noexcept { heap::functions().release(p); }

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before any number is made on the heap.
        heap::open();
        __flint_set_memory_functions(flint_allocate, flint_callocate, flint_reallocate,
                                     flint_deallocate);
        // Another library in the process (a GMP binding) may have installed
        // functions of its own for GMP, which may not free with free(): they
        // stay.
        void* (*allocate)(std::size_t) = nullptr;
        void* (*reallocate)(void*, std::size_t, std::size_t) = nullptr;
        void (*deallocate)(void*, std::size_t) = nullptr;
        mp_get_memory_functions(&allocate, &reallocate, &deallocate);
        if (allocate == __gmp_default_allocate && reallocate == __gmp_default_reallocate &&
            deallocate == __gmp_default_free) {
            mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_deallocate);
        }
        flint_set_abort(flint_abort_hook);
        restore_reserve();
    });
}

bool restore_reserve() noexcept {
    if (reserve.load() != nullptr) {
        return true;
    }
    if (armed.load(std::memory_order_relaxed) && failing(attempt_count.load())) {
        return false;
    }
    void* r =
        mmap(nullptr, reserve_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) {
        return false;
    }
    void* none = nullptr;
    if (!reserve.compare_exchange_strong(none, r)) {
        munmap(r, reserve_size);
    }
    exhausted.store(false);
    return true;
}

bool reserve_held() noexcept { return reserve.load() != nullptr; }

void lend_reserve() noexcept {
    void* r = reserve.exchange(nullptr);
    if (r != nullptr) {
        munmap(r, reserve_size);
    }
}

void take_back_reserve() noexcept {
    if (!restore_reserve()) {
        exhausted.store(true);
    }
}

void prepare_thread() noexcept {
    static_cast<void>(*static_cast<volatile int*>(&open_work_here));
    static_cast<void>(*static_cast<volatile ulong*>(&mpz_free_num));
    static_cast<void>(std::uncaught_exceptions());
}

void end_thread() noexcept { flint_cleanup(); }

void trim_free_integers() noexcept {
    if (mpz_free_num > tuning::small_free_integers ||
        mpz_free_alloc > tuning::small_free_integers) {
        _fmpz_cleanup();
    }
}

Work::Work() noexcept {
    restore_reserve();
    if (open_work.fetch_add(1) == 0) {
        // GMP drew on the reserve outside any work: nothing to stop.
        exhausted.store(false);
        heap::reduction_started();
    }
    ++open_work_here;
}

Work::~Work() {
    --open_work_here;
    if (open_work.fetch_sub(1) == 1) {
        exhausted.store(false);
        heap::reductions_ended();
    }
}

void throw_if_exhausted() {
    // Once the reserve can be mapped again, the memory GMP needed has been
    // given back, and the work goes on.
    if (exhausted.load(std::memory_order_relaxed) && open_work_here > 0 && !restore_reserve() &&
        exhausted.exchange(false)) {
        throw OutOfMemory();
    }
}

namespace testing {

void fail_allocations(long first, long count) {
    armed.store(false);
    attempt_count.store(0);
    fail_first.store(first);
    fail_count.store(count);
    armed.store(first >= 0);
}

long attempts() { return attempt_count.load(); }

}  // namespace testing

}  // namespace memory
