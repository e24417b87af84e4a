// Worker threads of one reduction call.
//
// A call that is given more than one thread spreads the independent parts of
// its work (the blocks of a forward pass, the rows of back substitution, the
// equations of replace_rows) over the calling thread and workers started for
// it.  The calling thread keeps everything that talks to its host: the
// interrupt check and the progress reports; the workers only compute, each
// with a scratch of its own, and never call the host.  Every part writes
// only its own rows and flags, and the caller puts the results together in
// the order of the single-thread loop, so the results are the same whatever
// the number of threads.
//
// Threads start at the first run() and are stopped and joined when the
// Workers object goes, which is before the call returns however it ends.
// An exception thrown in a worker stops the others and is thrown again in
// the calling thread once all have stopped; so is one thrown by the calling
// thread's own part or its interrupt check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ibp/core.h"

namespace ibp_core {

class Workers;

// What a part of the work gets: the thread's scratch, its elimination check
// (the host's on the calling thread, a check of the stop flag on a worker),
// and wait(), to be called repeatedly while the part waits for another.
struct PartContext {
    Scratch& scratch;
    EliminationChecks& check;
    Workers& workers;
    // The thread's place: 0 for the calling thread, 1, 2, ... for the
    // workers in the order they started, the same in every run.
    unsigned slot;
    bool on_caller() const { return slot == 0; }
    void wait();
};

class Workers {
public:
    // threads: how many threads share the work, the calling thread included.
    Workers(unsigned threads, const Host& host);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned threads() const { return threads_; }
    // The interrupt check for the calling thread's parts: the host's, and a
    // stop once a worker has failed.
    const InterruptCheck& caller_check() const { return caller_check_; }

    using Part = std::function<void(std::size_t, PartContext&)>;
    using Assemble = std::function<void(std::size_t)>;
    // How the threads take the parts of a run.
    enum class Order {
        // One at a time in ascending order, whichever thread is free: for
        // parts that wait for earlier ones.
        ascending,
        // Each thread its own stretch of consecutive parts, in the same
        // place in every run (the calling thread the first), in ascending
        // order; a thread whose stretch is done takes the last part left
        // of the longest other one.  Parts that read what parts in the same
        // place read in the run before find it in their core's cache
        // rather than in another core's.
        by_thread,
    };
    // Runs part(i, context) for every i in [0, count), each once, spread over
    // the threads in the given order; the calling thread takes parts too,
    // with caller_scratch and caller_check.  Returns once every part is
    // done.  While the calling thread waits, it runs the host's check and
    // then idle() (if set) every few milliseconds.  With assemble,
    // assemble(i) is called for i = 0, 1, ..., count - 1 in this order, each
    // once part i is done, one call at a time, by the thread that finished
    // the part that made it ready (any thread: assemble must not touch the
    // host), while the threads go on with the later parts.
    void run(std::size_t count, const Part& part, Scratch& caller_scratch,
             EliminationChecks& caller_check, const Assemble* assemble = nullptr,
             Order order = Order::ascending);

    // Called on the calling thread, every few milliseconds while it waits
    // (for instance to report progress as parts finish).
    std::function<void()> idle;

    // On the calling thread while it waits: the host's check and idle(),
    // at most every few milliseconds.  On a worker: throws Abandoned once
    // the call is abandoned.
    void wait_step(bool on_caller);

private:
    struct Abandoned {};
    void start();
    void work(unsigned slot);
    // The next part for the thread in slot, count when none is left.
    std::size_t take(unsigned slot);
    void take_parts(PartContext& context);
    void take_and_assemble(PartContext& context);
    // Marks part i done and assembles what is ready, when no other thread
    // is assembling.
    void finish_part(std::size_t i);
    void wait_for_workers();
    // The host's check and idle(), on the calling thread.
    void idle_now();

    const unsigned threads_;
    // Whether waiting threads spin a moment before they sleep or yield:
    // only while every thread can have a core of its own.  With more
    // threads than cores a spinning thread takes the core of one that has
    // work (prop3l 3, 8 threads on 2 cores: 1.8 times slower than one
    // thread when spinning, 1.15 times faster when not).
    const bool spin_;
    const Host& host_;
    const InterruptCheck stopped_check_;
    const InterruptCheck caller_check_;
    std::vector<std::thread> threads_started_;
    bool started_ = false;
    // Threads started that have their thread-local data.
    std::atomic<std::size_t> ready_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Hand-offs: a new run bumps generation_; a worker that finished its
    // parts decrements busy_.  Both sides spin for a moment before they
    // sleep on the condition variables (a pass is often shorter than the
    // time a sleeping thread takes to wake), and a side that changes one
    // wakes the other only when it sleeps.
    std::atomic<std::uint64_t> generation_{0};
    bool quit_ = false;
    std::atomic<unsigned> busy_{0};
    unsigned sleeping_workers_ = 0;
    const Part* part_ = nullptr;
    std::size_t count_ = 0;
    Order order_ = Order::ascending;
    // Ascending: the next part.  By thread: every slot's stretch of parts
    // not taken, first << 32 | end, each on a cache line of its own.
    std::atomic<std::size_t> next_{0};
    struct alignas(64) Stretch {
        std::atomic<std::uint64_t> parts{0};
    };
    std::unique_ptr<Stretch[]> stretches_;
    std::atomic<bool> stop_{false};
    // Under assemble: which parts are done (room for part_done_size_), how
    // many are assembled, and the token of the thread assembling.
    const Assemble* assemble_ = nullptr;
    std::unique_ptr<std::atomic<bool>[]> part_done_;
    std::size_t part_done_size_ = 0;
    std::atomic<std::size_t> assembled_{0};
    std::atomic<bool> assembling_{false};
    std::exception_ptr error_;
    std::chrono::steady_clock::time_point last_idle_{};
};

// The cores this process may run on (its CPU affinity); 1 when that cannot
// be told.
unsigned available_cores();

// The host's worker threads, made on first use.  Called only when the host
// allows more than one thread.
Workers& workers_of(const Host& host);

inline void PartContext::wait() { workers.wait_step(on_caller()); }

}  // namespace ibp_core
