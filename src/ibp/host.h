// What a reduction takes from the program that runs it: how it learns that it
// should stop, and where its progress lines go.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "ibp/ibp.h"

namespace ibp_core {

class Workers;

// Receives progress text, in order; it may throw to abandon the reduction
// (as an interrupt check does).
using ProgressSink = std::function<void(const char* text, std::size_t size)>;

struct Host {
    // Called at safe points of long loops; empty: the work is never stopped.
    InterruptCheck check;
    // Empty: the text goes to C's stdout, flushed at once.
    ProgressSink progress;
    // How many threads may share the work, the calling thread included; 1
    // starts none.  check and progress are only ever called on the calling
    // thread.
    unsigned threads = 1;
    // For measurements: when set, forward elimination on one thread calls
    // it after every block it reduces with the pass (0 for the first), the
    // block's rows and the CPU seconds the reduction took, and after the
    // last normalisation of every pivot row, as one row of a pass after the
    // last.
    std::function<void(std::size_t pass, std::size_t rows, double seconds)> block_work = nullptr;
    // The call's worker threads (workers_of in workers.h), started by the
    // first part of the call that runs on more than one thread and stopped
    // when the host goes: the passes of forward elimination and back
    // substitution share them, and a host kept until the rows are handed
    // over keeps them until the rows they made are freed, so that each
    // thread's memory goes back when it ends instead of being left for
    // another thread to take over.
    mutable std::shared_ptr<Workers> workers = nullptr;
};

// Formats like printf and hands the text to the host's progress sink.
void report(const Host& host, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ibp_core
