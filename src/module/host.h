// The host of a reduction called from Python: the Ctrl-C check and the
// progress output, both on the calling thread, which holds the interpreter
// lock for the whole call.
#pragma once

#include "ibp/host.h"

namespace ibp_module {

// Runs the interpreter's pending signal handlers and throws the exception
// one raises (KeyboardInterrupt for Ctrl-C).  In a thread other than the
// main one, where handlers never run, it lets the interpreter lock go for a
// moment every few milliseconds, so that the main thread can handle a
// signal (and other Python threads go on) while the call runs.
void check_signals();

// Writes progress text to file descriptor 1, where the caller's console is.
// A write that cannot go through at once (a pipe that its reader has not
// emptied) waits without the interpreter lock, in short steps that run the
// signal check: in a Jupyter kernel the reader of that pipe is a Python
// thread of the same process, which needs the lock to read.
void write_progress(const char* text, std::size_t size);

// check_signals and write_progress.
ibp_core::Host python_host();

// Records which thread is the interpreter's main thread; called when the
// module is imported.
void note_main_thread();

}  // namespace ibp_module
