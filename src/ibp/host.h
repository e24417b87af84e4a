// What a reduction takes from the program that runs it: how it learns that it
// should stop, and where its progress goes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "ibp/ibp.h"

namespace ibp_core {

class Workers;

// The progress of a reduction, as numbers.  solve_rows reports, in order:
//
//   forward, begins,   0, blocks     forward elimination starts
//   forward, advances, done, blocks  after every pass (forward() alone too)
//   forward, ends,     done, blocks  after the pivots' last normalisations
//   back,    begins,   0, rows       back substitution starts
//   back,    advances, k, rows       after rows 1, ..., k are solved
//                                    (backward() alone too), k = 1 to rows
//
// A pass's done is the blocks less the blocks that the pass reduced, those
// that held two equations or more: it may go down from one pass to the next,
// even below 0 where a later pass has more such blocks than the first had
// blocks; the last pass, which reduces none, reports done == total.
struct Progress {
    enum class Phase { forward, back };
    enum class Step { begins, advances, ends };
    Phase phase;
    Step step;
    long long done;
    long long total;
};

// Receives the reports in order, on the calling thread; it may throw to
// abandon the reduction (as an interrupt check does).
using ProgressSink = std::function<void(const Progress& report)>;

struct Host {
    // Called at safe points of long loops; empty: the work is never stopped.
    InterruptCheck check;
    // Empty: the console text of each report (console_text) goes to C's
    // stdout, flushed at once.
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

// Hands a report to the host's progress sink (see Host::progress).
void report(const Host& host, Progress::Phase phase, Progress::Step step, long long done,
            long long total);

// What the console shows for a report: the bytes that a verbose call
// prints, none for the end of back substitution.
struct ConsoleText {
    char bytes[128];
    std::size_t size;
};
ConsoleText console_text(const Progress& report);

}  // namespace ibp_core
