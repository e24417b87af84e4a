// The heap that coefficients and rows live on.
//
// On several threads, a row is built by one thread and combined, moved and
// freed by others.  glibc's malloc gives every thread an arena with a lock,
// and a block freed by another thread takes the lock of the arena it came
// from: the threads of a reduction wait for each other there (thousands of
// context switches a second).  Where mimalloc's library (libmimalloc.so.2)
// is installed, FLINT's and GMP's numbers and the rows' storage come from
// it instead: it gives every thread pages of its own and takes back a block
// freed by another thread without a lock.  The library is opened privately
// (RTLD_LOCAL, functions looked up by name), so that its malloc and
// operator new, which it exports to replace the process's, replace nothing:
// the rest of the process keeps the C library's malloc.  Without it, when
// malloc is chosen, or in a build with IBP_HEAP_MALLOC (the sanitizer and
// valgrind builds, which watch malloc), all of this is malloc.
//
// allocate(), reallocate() and release() serve FLINT's and GMP's
// allocation functions.  Their numbers are on mimalloc only when FLINT's
// and GMP's libraries were loaded for this code (after it): a library
// loaded before, by another extension sharing it, may hold numbers that
// malloc made before the functions were installed, which only free() may
// take back; the numbers then stay on malloc, and only the rows' storage
// is on mimalloc.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace heap {

// Which heap: mimalloc where its library is installed (malloc where not),
// or malloc.  choose() decides before the first block is allocated (the
// module calls it when imported, from IBP_SOLVER_HEAP); later calls change
// nothing.
enum class Kind { mimalloc, malloc };
void choose(Kind kind) noexcept;

// Null when there is no memory (n = 0 is taken as 1).
void* allocate(std::size_t n) noexcept;
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
// Null when there is no memory, and p is left as it was.
void* reallocate(void* p, std::size_t n) noexcept;
void release(void* p) noexcept;

// Blocks for storage, always on the heap; allocate_storage throws
// std::bad_alloc.
void* allocate_storage(std::size_t n);
void release_storage(void* p) noexcept;

// Opens the heap (loads mimalloc's library), as the first block would.
void open() noexcept;

// "mimalloc 2.0.9", "malloc", or "mimalloc 2.0.9 (rows; FLINT's and GMP's
// numbers on malloc)".
std::string description();

// While reductions run, pages freed stay with the heap for a moment, for
// reuse; between them, they go back to the system at once.  The first
// reduction to start and the last to end (see allocator::Work) say so.
void reduction_started() noexcept;
void reductions_ended() noexcept;

// A standard allocator on this heap, for the storage of rows.
template <typename T>
struct Storage {
    using value_type = T;
    Storage() noexcept = default;
    template <typename U>
    Storage(const Storage<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_storage(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { release_storage(p); }
    template <typename U>
    bool operator==(const Storage<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const Storage<U>&) const noexcept {
        return false;
    }
};

}  // namespace heap
