// The host of a reduction called from Python: the Ctrl-C check and the
// progress output, both on the calling thread, which holds the interpreter
// lock for the whole call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <pybind11/pybind11.h>

#include "ibp/host.h"
#include "poly/memory.h"

namespace ibp_module {

// Runs the interpreter's pending signal handlers and throws the exception
// one raises (KeyboardInterrupt for Ctrl-C).  In a thread other than the
// main one, where handlers never run, it lets the interpreter lock go for a
// moment every few milliseconds, so that the main thread can handle a
// signal (and other Python threads go on) while the call runs; with
// share_lock, in the main thread too.
void check_signals(bool share_lock);

// Writes progress text to file descriptor fd, normally 1, the console.
// A write that cannot go through at once (a pipe that its reader has not
// emptied) waits without the interpreter lock, in short steps that run the
// signal check: in a Jupyter kernel the reader of that pipe is a Python
// thread of the same process, which needs the lock to read.
void write_progress(int fd, const char* text, std::size_t size);

// Where a verbose call's console text goes.  The environment variable
// IBP_SOLVER_PROGRESS_FD, read at every call, names another descriptor (a
// pipe that a thread of the caller reads, to show the progress as it comes):
// the call then also lets the interpreter lock go every few milliseconds, so
// that reader can follow.  Any value but the number of a descriptor open for
// writing (the empty value included) raises ValueError naming the variable,
// before any work.
struct ProgressTarget {
    int fd = 1;
    bool share_lock = false;
};
ProgressTarget progress_target();

// The most threads IBP_SOLVER_THREADS may ask for.
constexpr unsigned max_threads = 1024;

// How many threads a call may use, from the environment variable
// IBP_SOLVER_THREADS, read at every call: unset, empty or 1 is one thread
// (no thread is started), a number from 1 to max_threads that many, "auto"
// the CPUs this process may run on.  Any other value raises ValueError
// naming the variable and the value, before any work.
unsigned thread_count();

// The threads a call is given as an argument: None is thread_count(), a
// number from 1 to max_threads that many, "auto" the CPUs this process may
// run on.  Anything else raises TypeError or ValueError.
unsigned thread_count(pybind11::handle threads);

// The heap of the core's numbers and rows, from the environment variable
// IBP_SOLVER_HEAP, read when the module is imported: unset, empty or
// "mimalloc" is mimalloc where its library is installed, "malloc" the C
// library's.  Any other value raises ValueError naming the variable and the
// value (the import then fails with ImportError carrying that message).
memory::Heap heap_kind();

// check_signals and write_progress for one call, as progress_target says,
// and the thread count.  Shared, so that the call's result can keep it
// (and the call's worker threads) until the result is converted.  Raises
// RuntimeError in a progress function of a call on this thread, which
// shares its buffers with the call that runs the function.
std::shared_ptr<const ibp_core::Host> python_host();

// The host of a call whose progress goes to a Python function instead of
// the console: the function is called as function(phase, done, total), phase
// "forward" or "back", on the calling thread, holding the interpreter lock,
// between two units of the work; what it raises abandons the call and is
// raised by it.  The first report of each phase (done 0) and its last (done
// == total) are passed on, the others only when report_interval has passed
// since the function last returned.  The call lets the interpreter lock go
// every few milliseconds, as with IBP_SOLVER_PROGRESS_FD, so that other
// threads (a notebook's, which send the function's output) go on.  None: no
// progress.  IBP_SOLVER_PROGRESS_FD is not read.  Raises RuntimeError as
// python_host() does.
std::shared_ptr<const ibp_core::Host> python_host(pybind11::handle progress, unsigned threads);

// The least time between two reports passed on to a progress function.
constexpr std::chrono::milliseconds report_interval{50};

// Records which thread is the interpreter's main thread; called when the
// module is imported.
void note_main_thread();

}  // namespace ibp_module
