// The memory of the core: which heap FLINT's and GMP's numbers and the rows
// live on, the allocation functions FLINT and GMP use in this process, the
// reserve that lets a reduction stop cleanly when memory runs out, and
// FLINT's per-thread cache of big integers.
//
// The heap.  On several threads, a row is built by one thread and combined,
// moved and freed by others.  glibc's malloc gives every thread an arena
// with a lock, and a block freed by another thread takes the lock of the
// arena it came from: the threads of a reduction wait for each other there
// (thousands of context switches a second).  Where mimalloc's library
// (libmimalloc.so.2) is installed, FLINT's and GMP's numbers and the rows'
// storage come from it instead: it gives every thread pages of its own and
// takes back a block freed by another thread without a lock.  The library
// is opened privately (RTLD_LOCAL, functions looked up by name), so that
// its malloc and operator new, which it exports to replace the process's,
// replace nothing: the rest of the process keeps the C library's malloc.
// Without it, when malloc is chosen, or in a build with IBP_HEAP_MALLOC
// (the sanitizer and valgrind builds, which watch malloc), all of this is
// malloc.  FLINT's and GMP's numbers are on mimalloc only when their
// libraries were loaded for this code (after it): a library loaded before,
// by another extension sharing it, may hold numbers that malloc made before
// the functions were installed, which only free() may take back; the
// numbers then stay on malloc, and only the rows' storage is on mimalloc.
//
// The allocation functions.  Left to themselves, FLINT and GMP print a
// message and call abort() when an allocation fails.  install() replaces
// their allocation functions (FLINT's through __flint_set_memory_functions,
// GMP's through mp_set_memory_functions), all on the heap, and FLINT's
// abort hook, so that running out of memory ends the operation in progress
// with std::bad_alloc instead of ending the process:
//
// - FLINT's allocations throw std::bad_alloc when malloc fails.  FLINT
//   assigns what it allocated only after the allocation returns, so the
//   structures it was working on stay valid; temporaries it had allocated in
//   the call that failed are not freed.
// - GMP's may not throw: some of its functions free an integer's digits and
//   record the new size before they allocate the new ones (mpz_mul does), so
//   a throw from that allocation would leave a dangling pointer behind.  A
//   reserve of address space is kept for them: when malloc fails for GMP,
//   the reserve goes back to the system and the allocation is tried again,
//   which succeeds unless that one request is larger than the reserve.  The
//   work in progress (a Work on this thread) then stops at its next FLINT
//   allocation or at the next safe point of the reduction
//   (throw_if_exhausted), with std::bad_alloc.  Only when the retry fails
//   too does a GMP allocation throw.
// - Freeing never fails: GMP shrinks an integer's digits when FLINT caches
//   the integer, and a shrinking realloc that fails keeps the block.  FLINT
//   keeps a list of its cached integers, which grows while numbers are
//   freed; when that list cannot grow, even after the reserve went back,
//   one cached integer is dropped (its digits freed) so that the number
//   being freed takes its place.
// - FLINT calls flint_abort() on an error it cannot recover from (after
//   printing a message); the hook throws FlintAbort instead.  The reduction
//   avoids every such error its input could reach (division by zero and the
//   like are checked before FLINT is called), so this is a last line of
//   defence.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace memory {

// Which heap: mimalloc where its library is installed (malloc where not),
// or malloc.  choose_heap() decides before the first block is allocated
// (the module calls it when imported, from IBP_SOLVER_HEAP); later calls
// change nothing.
enum class Heap { mimalloc, malloc };
void choose_heap(Heap kind) noexcept;

// "mimalloc 2.0.9", "malloc", or "mimalloc 2.0.9 (rows; FLINT's and GMP's
// numbers on malloc)".
std::string heap_description();

// Installs FLINT's and GMP's allocation functions and FLINT's abort hook,
// and takes the reserve; once per process, later calls do nothing.  Memory
// FLINT and GMP allocated before stays valid: both use malloc and free by
// default, and when they were loaded before this code (and so may hold
// such memory), their numbers stay on malloc.  GMP's are installed only
// over GMP's defaults, not over functions another library in the process
// installed.
void install();

// Blocks for the rows' storage, always on the heap; allocate_storage
// throws std::bad_alloc.
void* allocate_storage(std::size_t n);
void release_storage(void* p) noexcept;

// A standard allocator on the heap, for the storage of rows.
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

// Takes the reserve back after it was given to the system, when there is
// room for it again; true when it is held.
bool restore_reserve() noexcept;
bool reserve_held() noexcept;

// Gives the reserve to the system for a moment, for memory whose lack
// cannot be reported (the stacks and thread-local data of threads being
// started, see prepare_thread), and takes it back: when there is no room
// for it then, open work stops as after GMP drew on it.
void lend_reserve() noexcept;
void take_back_reserve() noexcept;

// Allocates the thread-local data this thread needs from the C library
// (the module's, FLINT's, the C++ runtime's): done first thing in a new
// thread, while the reserve is lent.
void prepare_thread() noexcept;
// Gives back FLINT's caches of this thread (free big integers, tables):
// done last thing in a thread the core started.
void end_thread() noexcept;

// FLINT keeps the big integers that coefficients give back in a list of
// the thread's own, for reuse, and never shortens it: after a reduction
// with many big coefficients (or the release of a result holding them) the
// list and its integers hold as much memory as they did.  A list longer
// than a small reduction makes (tuning::small_free_integers) goes back
// whole, with its integers; FLINT starts a new one when it next needs one.
void trim_free_integers() noexcept;

// A piece of work (a reduction, or its part on one thread) on this thread,
// which stops when GMP had to draw on the reserve, in this thread or
// another: it takes the reserve back if it can when it starts, and a draw
// on the reserve while no work was open does not stop it.  While pieces of
// work are open, pages the heap frees stay with it for a moment, for
// reuse; once the last one ends, they go back to the system at once.
class Work {
public:
    Work() noexcept;
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
};

// Throws std::bad_alloc, once, inside a Work, after GMP needed the reserve
// and it cannot be taken back yet: the work then stops at a point where
// unwinding is safe.
void throw_if_exhausted();

// What the allocation functions throw: std::bad_alloc, with a message that
// says which allocation failed.
class OutOfMemory : public std::bad_alloc {
public:
    // An allocation of the library ("FLINT", "GMP") that failed.
    OutOfMemory(const char* library, std::size_t bytes) noexcept;
    // The stop after GMP drew on the reserve.
    OutOfMemory() noexcept;
    const char* what() const noexcept override { return message_; }

private:
    char message_[96];
};

// What the abort hook throws.
class FlintAbort : public std::runtime_error {
public:
    FlintAbort();
};

namespace testing {
// Makes allocation attempts number first, first + 1, ..., first + count - 1
// (counted from this call, over FLINT's and GMP's functions alike) fail as
// if malloc had returned null; count < 0 makes every attempt from first on
// fail.  first < 0 turns the failures off.
void fail_allocations(long first, long count);
// Allocation attempts since the last fail_allocations call.
long attempts();
}  // namespace testing

}  // namespace memory
