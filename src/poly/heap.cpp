#include "poly/heap.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if !IBP_HEAP_MALLOC
#include <dlfcn.h>
#include <link.h>
#endif

namespace heap {

namespace {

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

std::atomic<Kind> chosen{Kind::mimalloc};

// The heap of the rows' storage.
const Functions& functions() {
#if IBP_HEAP_MALLOC
    static const Functions f = c_library();
#else
    static const Functions f = chosen.load() == Kind::malloc ? c_library() : open_mimalloc();
#endif
    return f;
}

// The heap of FLINT's and GMP's numbers: the same, or the C library's.
const Functions& number_functions() {
    static const Functions f = functions().numbers ? functions() : c_library();
    return f;
}

}  // namespace

void choose(Kind kind) noexcept { chosen.store(kind); }

void open() noexcept { static_cast<void>(number_functions()); }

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

void* allocate_storage(std::size_t n) {
    void* p = functions().allocate(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release_storage(void* p) noexcept { functions().release(p); }

std::string description() {
    const Functions& f = functions();
    return f.numbers ? f.name
                     : std::string(f.name) + " (rows; FLINT's and GMP's numbers on malloc)";
}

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
