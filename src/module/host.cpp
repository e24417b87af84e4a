#include "module/host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "ibp/workers.h"

namespace py = pybind11;

namespace ibp_module {

namespace {

unsigned long main_thread = 0;

// A variable's value as Python shows it (its repr), whatever its bytes.
std::string shown_value(const std::string& text) {
    const auto shown = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!shown) {
        throw py::error_already_set();
    }
    return py::repr(shown).cast<std::string>();
}

// How long a thread other than the main one holds the interpreter lock
// between two chances for other threads to take it: Python's own switch
// interval.
constexpr std::chrono::milliseconds lock_hold{5};

// How long a blocked progress write waits for its descriptor between two
// signal checks.
constexpr int blocked_write_poll_ms = 100;

// The most a write hands to the descriptor at once: no more than a pipe
// that polls writable takes without blocking.
constexpr std::size_t write_chunk = 512;

// Lets other threads take the interpreter lock while wait() runs, which
// must not throw.  Not a scoped object: in a daemon thread at interpreter
// exit, taking the lock back ends the thread by unwinding its stack, and that
// must not start in a destructor, which cannot let it through.
template <typename Wait>
void without_interpreter_lock(Wait&& wait) {
    PyThreadState* state = PyEval_SaveThread();
    wait();
    PyEval_RestoreThread(state);
}

void raise_if_signalled() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// Whether fd takes a write now (or is in a state where write() fails at
// once, which the caller sees then).
bool writable_now(int fd) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 0);
    return r != 0;
}

// Waits, without the interpreter lock, until fd takes a write or a signal
// arrives, for at most blocked_write_poll_ms; then runs the signal check.
void wait_writable(int fd) {
    without_interpreter_lock([fd] {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, blocked_write_poll_ms);
    });
    raise_if_signalled();
}

// Lets the interpreter lock go for a moment when lock_hold has passed since
// the thread last did.
void share_lock_if_due() {
    using clock = std::chrono::steady_clock;
    thread_local clock::time_point last_shared{};
    if (clock::now() - last_shared >= lock_hold) {
        without_interpreter_lock([] {});
        last_shared = clock::now();
    }
}

}  // namespace

void note_main_thread() {
    main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

void check_signals(bool share_lock) {
    raise_if_signalled();
    if (share_lock || PyThread_get_thread_ident() != main_thread) {
        share_lock_if_due();
    }
}

void write_progress(int fd, const char* text, std::size_t size) {
    // Whatever C's stdio holds for the descriptor goes first, in order.
    std::fflush(stdout);
    while (size > 0) {
        if (!writable_now(fd)) {
            wait_writable(fd);
            continue;
        }
        const ssize_t written = ::write(fd, text, std::min(size, write_chunk));
        if (written < 0) {
            if (errno == EINTR) {
                raise_if_signalled();
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(fd);
                continue;
            }
            // A closed or broken console: the progress is dropped, as C's
            // stdio drops it, and the reduction goes on.
            return;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

ProgressTarget progress_target() {
    constexpr const char* name = "IBP_SOLVER_PROGRESS_FD";
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string text(value);
    const auto refuse = [&](const char* why) {
        throw py::value_error(std::string(name) + "=" +
                              py::repr(py::str(text)).cast<std::string>() + ": " + why);
    };
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        refuse("expected the number of an open file descriptor");
    }
    const int fd = std::stoi(text);
    if (::fcntl(fd, F_GETFD) == -1) {
        refuse("not an open file descriptor");
    }
    return ProgressTarget{fd, true};
}

heap::Kind heap_kind() {
    constexpr const char* name = "IBP_SOLVER_HEAP";
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || std::string(value) == "mimalloc") {
        return heap::Kind::mimalloc;
    }
    if (std::string(value) == "malloc") {
        return heap::Kind::malloc;
    }
    throw py::value_error(std::string(name) + "=" + shown_value(value) +
                          ": expected 'mimalloc' or 'malloc'");
}

unsigned thread_count() {
    constexpr const char* name = "IBP_SOLVER_THREADS";
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return 1;
    }
    const std::string text(value);
    if (text == "auto") {
        return ibp_core::available_cores();
    }
    if (text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(text);
        if (n >= 1 && n <= static_cast<int>(max_threads)) {
            return static_cast<unsigned>(n);
        }
    }
    throw py::value_error(std::string(name) + "=" + shown_value(text) +
                          ": expected 'auto' or a number of threads from 1 to " +
                          std::to_string(max_threads));
}

std::shared_ptr<const ibp_core::Host> python_host() {
    const unsigned threads = thread_count();
    const ProgressTarget target = progress_target();
    return std::make_shared<const ibp_core::Host>(
        ibp_core::Host{[share = target.share_lock] { check_signals(share); },
                       [target](const char* text, std::size_t size) {
                           write_progress(target.fd, text, size);
                           if (target.share_lock) {
                               share_lock_if_due();
                           }
                       },
                       threads});
}

}  // namespace ibp_module
