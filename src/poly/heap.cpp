#include "poly/heap.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !IBP_HEAP_MALLOC
#include <dlfcn.h>
#endif

namespace heap {

namespace {

// The functions of the heap in use: mimalloc's, or the C library's.
struct Functions {
    void* (*allocate)(std::size_t);
    void* (*allocate_zeroed)(std::size_t);
    void* (*reallocate)(void*, std::size_t);
    void (*release)(void*);
    bool marked;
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
    return Functions{std::malloc, c_allocate_zeroed, std::realloc, std::free, false,
                     "malloc",    nullptr,           nullptr,      0};
}

#if !IBP_HEAP_MALLOC
template <typename F>
bool look_up(void* library, const char* symbol, F& f) {
    f = reinterpret_cast<F>(dlsym(library, symbol));
    return f != nullptr;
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
    f.marked = true;
    std::snprintf(f.name, sizeof f.name, "mimalloc %d.%d.%d", v / 100, v / 10 % 10, v % 10);
    f.purge_delay = get_option(purge_delay_option);
    // Between reductions, freed memory goes back to the system at once.
    f.set_option(purge_delay_option, 0);
    return f;
}
#endif

std::atomic<Kind> chosen{Kind::mimalloc};

const Functions& functions() {
#if IBP_HEAP_MALLOC
    static const Functions f = c_library();
#else
    static const Functions f = chosen.load() == Kind::malloc ? c_library() : open_mimalloc();
#endif
    return f;
}

// On mimalloc, the block handed out starts 16 bytes into mimalloc's (which
// keeps malloc's 16-byte alignment); the 8 bytes just before it hold the
// mark.  Before a block of the C library's malloc lie the 8 bytes of its
// chunk's size, which are always readable and never this value.
constexpr std::size_t header = 16;
constexpr std::uint64_t mark = 0xB10C'5EED'1B5A'11EDULL;

void* handed_out(void* block) noexcept {
    if (block == nullptr) {
        return nullptr;
    }
    char* p = static_cast<char*>(block) + header;
    std::memcpy(p - sizeof mark, &mark, sizeof mark);
    return p;
}

bool is_marked(const void* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, static_cast<const char*>(p) - sizeof word, sizeof word);
    return word == mark;
}

void* block_of(void* p) noexcept { return static_cast<char*>(p) - header; }

}  // namespace

void choose(Kind kind) noexcept { chosen.store(kind); }

void* allocate(std::size_t n) noexcept {
    const Functions& f = functions();
    if (n == 0) {
        n = 1;
    }
    if (!f.marked) {
        return f.allocate(n);
    }
    return n > SIZE_MAX - header ? nullptr : handed_out(f.allocate(n + header));
}

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
    const Functions& f = functions();
    if (count == 0 || size == 0) {
        count = size = 1;
    }
    if (count > (SIZE_MAX - header) / size) {
        return nullptr;
    }
    if (!f.marked) {
        return f.allocate_zeroed(count * size);
    }
    return handed_out(f.allocate_zeroed(count * size + header));
}

void* reallocate(void* p, std::size_t n) noexcept {
    const Functions& f = functions();
    if (n == 0) {
        n = 1;
    }
    if (p == nullptr) {
        return allocate(n);
    }
    if (!f.marked || !is_marked(p)) {
        return std::realloc(p, n);
    }
    // When it fails, mimalloc keeps the block (and its mark).
    return n > SIZE_MAX - header ? nullptr : handed_out(f.reallocate(block_of(p), n + header));
}

void release(void* p) noexcept {
    const Functions& f = functions();
    if (p == nullptr) {
        return;
    }
    if (f.marked && is_marked(p)) {
        f.release(block_of(p));
    } else {
        std::free(p);
    }
}

void* allocate_storage(std::size_t n) {
    void* p = functions().allocate(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release_storage(void* p) noexcept { functions().release(p); }

const char* name() noexcept { return functions().name; }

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
