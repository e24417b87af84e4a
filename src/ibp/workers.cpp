#include "ibp/workers.h"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "poly/memory.h"

namespace ibp_core {

namespace {

// How often the calling thread runs the host's check while it waits.
constexpr std::chrono::milliseconds idle_period{2};

// How long a thread spins on a hand-off before it sleeps: longer than most
// passes take to be handed over, short against the host's check period.
constexpr std::chrono::microseconds spin_period{200};

// The generation that tells spinning workers to quit.
constexpr std::uint64_t quit_generation = ~std::uint64_t{0};

// Spins until done() or for spin_period (not at all when spin is false);
// whether done() became true.
template <typename Done>
bool spin_until(bool spin, Done&& done) {
    if (!spin) {
        return done();
    }
    const auto until = std::chrono::steady_clock::now() + spin_period;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (done()) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) {
            return done();
        }
    }
}

}  // namespace

unsigned available_cores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

Workers& workers_of(const Host& host) {
    if (!host.workers) {
        host.workers = std::make_shared<Workers>(host.threads, host);
    }
    return *host.workers;
}

Workers::Workers(unsigned threads, const Host& host)
    : threads_(threads < 1 ? 1 : threads),
      spin_(threads_ <= available_cores()),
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
    // The calling thread's piece of work outlasts the workers' pieces, so
    // that the heap's collection at the end of the last reduction runs on
    // this thread, whose heap holds most of the pages freed (the rows of the
    // result were freed here); run on the last worker to end, it left them
    // resident until later calls took them (24 to 34 MiB after a solve of
    // 44,000 equations).
    std::optional<memory::Work> last;
    if (started_) {
        last.emplace();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        // Spinning workers see the quit generation.
        generation_.store(quit_generation, std::memory_order_release);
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
    memory::lend_reserve();
    for (unsigned i = 1; i < threads_; ++i) {
        try {
            threads_started_.emplace_back([this, i] { work(i); });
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
    memory::take_back_reserve();
    stretches_.reset(new Stretch[threads_started_.size() + 1]);
}

void Workers::work(unsigned slot) {
    memory::prepare_thread();
    ready_.fetch_add(1);
    {
        // The worker's parts are work that stops when GMP drew on the memory
        // reserve, as the caller's are.
        memory::Work work;
        Scratch scratch;
        EliminationChecks check(stopped_check_);
        PartContext context{scratch, check, *this, slot};
        std::uint64_t seen = 0;
        while (true) {
            const auto fresh = [&] { return generation_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(spin_, fresh)) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleeping_workers_;
                wake_.wait(lock, [&] { return quit_ || fresh(); });
                --sleeping_workers_;
                if (quit_) {
                    break;
                }
            }
            seen = generation_.load(std::memory_order_acquire);
            if (seen == quit_generation) {
                break;
            }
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
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // The caller may sleep: it is woken under the lock it checks
                // busy_ under.
                std::lock_guard<std::mutex> guard(mutex_);
                done_.notify_all();
            }
        }
    }
    // FLINT's caches of this thread (free big integers, tables) go with it.
    memory::end_thread();
}

std::size_t Workers::take(unsigned slot) {
    if (order_ == Order::ascending) {
        return std::min(next_.fetch_add(1), count_);
    }
    const auto first = [](std::uint64_t s) { return s >> 32; };
    const auto end = [](std::uint64_t s) { return s & 0xffffffffu; };
    // The next part of the thread's own stretch.
    std::atomic<std::uint64_t>& own = stretches_[slot].parts;
    std::uint64_t s = own.load();
    while (first(s) < end(s)) {
        if (own.compare_exchange_weak(s, s + (std::uint64_t{1} << 32))) {
            return first(s);
        }
    }
    // Else the last part of the longest stretch left.
    const std::size_t slots = threads_started_.size() + 1;
    while (true) {
        std::size_t longest = slots;
        std::uint64_t most = 0;
        for (std::size_t k = 0; k < slots; ++k) {
            const std::uint64_t t = stretches_[k].parts.load();
            if (end(t) - first(t) > most) {
                most = end(t) - first(t);
                longest = k;
            }
        }
        if (longest == slots) {
            return count_;
        }
        std::atomic<std::uint64_t>& other = stretches_[longest].parts;
        std::uint64_t t = other.load();
        while (first(t) < end(t)) {
            if (other.compare_exchange_weak(t, t - 1)) {
                return end(t) - 1;
            }
        }
    }
}

void Workers::take_parts(PartContext& context) {
    const Part& part = *part_;
    const std::size_t count = count_;
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t i = take(context.slot);
        if (i >= count) {
            break;
        }
        part(i, context);
        if (assemble_ != nullptr) {
            finish_part(i);
        }
    }
}

void Workers::finish_part(std::size_t i) {
    part_done_[i].store(true);
    // Whoever holds the token assembles the done parts in order; a thread
    // that finds it taken leaves its part to the holder, which looks again
    // after it lets the token go (the stores and loads here are sequentially
    // consistent, so one of the two sees the other's).
    const std::size_t count = count_;
    while (!stop_.load(std::memory_order_relaxed)) {
        if (assembling_.exchange(true)) {
            return;
        }
        std::size_t next = assembled_.load(std::memory_order_relaxed);
        try {
            while (next < count && part_done_[next].load()) {
                (*assemble_)(next);
                ++next;
            }
        } catch (...) {
            // The call stops; the token stays taken, so nothing more is
            // assembled.
            assembled_.store(next);
            throw;
        }
        assembled_.store(next);
        assembling_.store(false);
        if (next >= count || !part_done_[next].load()) {
            return;
        }
    }
}

void Workers::take_and_assemble(PartContext& context) {
    take_parts(context);
    // Every part is taken: the caller waits for the last ones to be done
    // and assembled (by whichever thread finishes them).
    const std::size_t count = count_;
    const auto assembled = [&] {
        return assembled_.load() >= count || stop_.load(std::memory_order_relaxed);
    };
    while (!spin_until(spin_, assembled)) {
        wait_step(true);
    }
}

void Workers::wait_step(bool on_caller) {
    if (stop_.load(std::memory_order_relaxed)) {
        throw Abandoned();
    }
    // A short spin: what a part waits for (a row another thread is
    // finishing) mostly comes within microseconds; the thread yields its
    // core only every few dozen steps.
    thread_local unsigned steps = 0;
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    if (spin_ && ++steps % 32 != 0) {
        return;
    }
    if (on_caller && std::chrono::steady_clock::now() - last_idle_ >= idle_period) {
        idle_now();
        return;
    }
    std::this_thread::yield();
}

void Workers::idle_now() {
    last_idle_ = std::chrono::steady_clock::now();
    if (host_.check) {
        host_.check();
    }
    if (idle) {
        idle();
    }
}

void Workers::wait_for_workers() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_.load() == 0; });
}

void Workers::run(std::size_t count, const Part& part, Scratch& caller_scratch,
                  EliminationChecks& caller_check, const Assemble* assemble, Order order) {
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
        assemble_ = assemble;
        assembled_.store(0);
        assembling_.store(false);
        if (assemble != nullptr) {
            if (part_done_size_ < count) {
                part_done_.reset(new std::atomic<bool>[count]);
                part_done_size_ = count;
            }
            for (std::size_t i = 0; i < count; ++i) {
                part_done_[i].store(false, std::memory_order_relaxed);
            }
        }
        next_.store(0);
        // An earlier run of the call may have been abandoned.
        stop_.store(false);
        error_ = nullptr;
        // Stretches are counted in 32 bits; a caller without workers takes
        // the parts in order.
        order_ = count >> 32 == 0 && stretches_ ? order : Order::ascending;
        if (order_ == Order::by_thread) {
            const std::size_t slots = threads_started_.size() + 1;
            for (std::size_t k = 0; k < slots; ++k) {
                stretches_[k].parts.store((std::uint64_t{k * count / slots} << 32) |
                                          std::uint64_t{(k + 1) * count / slots});
            }
        }
        busy_.store(static_cast<unsigned>(threads_started_.size()));
        generation_.fetch_add(1, std::memory_order_release);
        if (sleeping_workers_ != 0) {
            wake_.notify_all();
        }
    }
    PartContext context{caller_scratch, caller_check, *this, 0};
    try {
        try {
            if (assemble != nullptr) {
                take_and_assemble(context);
            } else {
                take_parts(context);
            }
        } catch (const Abandoned&) {
            // A worker's exception stopped the call; it is thrown below.
        }
        // The workers' parts: the caller spins a moment, then checks and
        // idles while it waits.
        const auto finished = [&] { return busy_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(spin_, finished)) {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!finished()) {
                done_.wait_for(lock, idle_period, finished);
                if (!finished() && !stop_.load()) {
                    lock.unlock();
                    idle_now();
                    lock.lock();
                }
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
