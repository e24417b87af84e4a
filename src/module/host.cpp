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
    if (value == nullptr) {
        return {};
    }
    const std::string text(value);
    const auto refuse = [&](const std::string& why) {
        throw py::value_error(std::string(name) + "=" + shown_value(text) + ": " + why);
    };
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        refuse(
            "expected the number of a file descriptor open for writing (unset the variable "
            "for file descriptor 1)");
    }
    const int fd = std::stoi(text);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
        refuse("not an open file descriptor");
    }
    // (A directory, or a descriptor opened with O_PATH, counts as read-only.)
    if ((flags & O_ACCMODE) == O_RDONLY) {
        refuse("file descriptor " + text + " is open for reading only");
    }
    return ProgressTarget{fd, true};
}

memory::Heap heap_kind() {
    constexpr const char* name = "IBP_SOLVER_HEAP";
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || std::string(value) == "mimalloc") {
        return memory::Heap::mimalloc;
    }
    if (std::string(value) == "malloc") {
        return memory::Heap::malloc;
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

unsigned thread_count(py::handle threads) {
    const auto refuse = [&]() -> unsigned {
        const std::string why = "threads: expected 'auto' or a number of threads from 1 to " +
                                std::to_string(max_threads) + ", got " +
                                py::repr(threads).cast<std::string>();
        if (PyLong_Check(threads.ptr()) && !PyBool_Check(threads.ptr())) {
            throw py::value_error(why);
        }
        throw py::type_error(why);
    };
    if (threads.is_none()) {
        return thread_count();
    }
    if (PyUnicode_Check(threads.ptr())) {
        return PyUnicode_CompareWithASCIIString(threads.ptr(), "auto") == 0
                   ? ibp_core::available_cores()
                   : refuse();
    }
    if (!PyLong_Check(threads.ptr()) || PyBool_Check(threads.ptr())) {
        return refuse();
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (overflow != 0 || n < 1 || n > static_cast<long long>(max_threads)) {
        return refuse();
    }
    return static_cast<unsigned>(n);
}

namespace {

// Whether this thread is in a progress function of a call.
thread_local bool reporting = false;

// A call on a thread whose progress function is running would share the
// buffers of the call that runs the function, which are in use.
void refuse_call_in_progress_function() {
    if (reporting) {
        throw std::runtime_error(
            "ibp_solver: a progress function cannot start a reduction on the thread of the call "
            "it reports on");
    }
}

// Host::progress for a Python function (python_host(progress, threads)).
class ProgressFunction {
public:
    explicit ProgressFunction(py::handle function)
        : function_(py::reinterpret_borrow<py::object>(function)),
          forward_(py::str("forward")),
          back_(py::str("back")) {}

    void operator()(const ibp_core::Progress& report) {
        using Step = ibp_core::Progress::Step;
        if (report.step == Step::ends) {
            return;
        }
        if (report.step == Step::advances && report.done != report.total &&
            clock::now() - last_ < report_interval) {
            return;
        }
        // Restored however the function ends.
        struct Reporting {
            Reporting() { reporting = true; }
            ~Reporting() { reporting = false; }
        } in_function;
        function_(report.phase == ibp_core::Progress::Phase::forward ? forward_ : back_,
                  report.done, report.total);
        // From the end of the call: a slow function takes at most about
        // half of the time.
        last_ = clock::now();
    }

private:
    using clock = std::chrono::steady_clock;
    py::object function_;
    py::object forward_;
    py::object back_;
    clock::time_point last_{};
};

}  // namespace

std::shared_ptr<const ibp_core::Host> python_host() {
    refuse_call_in_progress_function();
    const unsigned threads = thread_count();
    const ProgressTarget target = progress_target();
    return std::make_shared<const ibp_core::Host>(
        ibp_core::Host{[share = target.share_lock] { check_signals(share); },
                       [target](const ibp_core::Progress& report) {
                           const ibp_core::ConsoleText text = ibp_core::console_text(report);
                           write_progress(target.fd, text.bytes, text.size);
                           if (target.share_lock) {
                               share_lock_if_due();
                           }
                       },
                       threads});
}

std::shared_ptr<const ibp_core::Host> python_host(py::handle progress, unsigned threads) {
    refuse_call_in_progress_function();
    const bool share = !progress.is_none();
    ibp_core::ProgressSink sink = nullptr;
    if (share) {
        sink = [function = ProgressFunction(progress)](const ibp_core::Progress& report) mutable {
            function(report);
            share_lock_if_due();
        };
    }
    return std::make_shared<const ibp_core::Host>(
        ibp_core::Host{[share] { check_signals(share); }, std::move(sink), threads});
}

}  // namespace ibp_module
