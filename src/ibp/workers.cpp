#include "ibp/workers.h"

#include <system_error>

#include <flint/flint.h>

#include "poly/allocator.h"

namespace ibp_core {

namespace {

// How often the calling thread runs the host's check while it waits.
constexpr std::chrono::milliseconds idle_period{2};

}  // namespace

Workers::Workers(unsigned threads, const Host& host)
    : threads_(threads < 1 ? 1 : threads),
      host_(host),
      stopped_check_([this] {
          if (stop_.load(std::memory_order_relaxed)) {
              throw Abandoned();
          }
      }),
      caller_check_([this] {
          if (stop_.load(std::memory_order_relaxed)) {
              throw Abandoned();
          }
          if (host_.check) {
              host_.check();
          }
      }) {}

Workers::~Workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_started_) {
        t.join();
    }
}

void Workers::start() {
    started_ = true;
    threads_started_.reserve(threads_ - 1);
    // A new thread's first use of its thread-local data allocates it, and
    // the C library ends the process when that fails: the memory reserve
    // is lent to the threads until they have theirs.
    allocator::lend_reserve();
    for (unsigned i = 1; i < threads_; ++i) {
        try {
            threads_started_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No room for another thread (its stack takes address space
            // too): the threads there are take the parts, with the same
            // result.
            break;
        }
    }
    while (ready_.load() != threads_started_.size()) {
        std::this_thread::yield();
    }
    allocator::take_back_reserve();
}

void Workers::work() {
    allocator::prepare_thread();
    ready_.fetch_add(1);
    {
        // The worker's parts are work that stops when GMP drew on the memory
        // reserve, as the caller's are.
        allocator::Work work;
        Scratch scratch;
        EliminationChecks check(stopped_check_);
        PartContext context{scratch, check, *this, false};
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) {
                break;
            }
            seen = generation_;
            lock.unlock();
            try {
                take_parts(context);
            } catch (const Abandoned&) {
                // Another thread's exception, or the caller's, stopped the call.
            } catch (...) {
                std::lock_guard<std::mutex> guard(mutex_);
                if (!error_) {
                    error_ = std::current_exception();
                }
                stop_.store(true);
            }
            lock.lock();
            if (--busy_ == 0) {
                done_.notify_all();
            }
        }
    }
    // FLINT's caches of this thread (free big integers, tables) go with it.
    flint_cleanup();
}

void Workers::take_parts(PartContext& context) {
    const Part& part = *part_;
    const std::size_t count = count_;
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t i = next_.fetch_add(1);
        if (i >= count) {
            break;
        }
        part(i, context);
    }
}

void Workers::wait_step(bool on_caller) {
    if (!on_caller) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw Abandoned();
        }
        std::this_thread::yield();
        return;
    }
    if (stop_.load(std::memory_order_relaxed)) {
        throw Abandoned();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_idle_ >= idle_period) {
        last_idle_ = now;
        if (host_.check) {
            host_.check();
        }
        if (idle) {
            idle();
        }
    } else {
        std::this_thread::yield();
    }
}

void Workers::wait_for_workers() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
}

void Workers::run(std::size_t count, const Part& part, Scratch& caller_scratch,
                  EliminationChecks& caller_check) {
    if (count == 0) {
        return;
    }
    if (!started_ && threads_ > 1) {
        start();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        part_ = &part;
        count_ = count;
        next_.store(0);
        busy_ = static_cast<unsigned>(threads_started_.size());
        ++generation_;
    }
    wake_.notify_all();
    PartContext context{caller_scratch, caller_check, *this, true};
    try {
        try {
            take_parts(context);
        } catch (const Abandoned&) {
            // A worker's exception stopped the call; it is thrown below.
        }
        // The workers' parts: the caller checks and idles while it waits.
        std::unique_lock<std::mutex> lock(mutex_);
        while (busy_ != 0) {
            done_.wait_for(lock, idle_period);
            if (busy_ != 0 && !stop_.load()) {
                lock.unlock();
                last_idle_ = {};
                wait_step(true);
                lock.lock();
            }
        }
    } catch (...) {
        // The caller's own exception (its part, its check, or an unwinding
        // of its thread): the workers stop first, then it goes on.
        stop_.store(true);
        wait_for_workers();
        throw;
    }
    if (error_) {
        std::rethrow_exception(error_);
    }
}

}  // namespace ibp_core
