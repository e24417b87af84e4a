// IBP_ASSERT(condition, what): a stated precondition or invariant, checked
// in the builds that define IBP_CHECK_INVARIANTS (the C++ tests and the
// sanitizer builds of `make test`) and compiled out of the release module,
// where the hot loops cannot afford it.  A failed check prints what was
// expected and where, and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ibp_check {

[[noreturn]] inline void failed(const char* condition, const char* what, const char* file,
                                int line) {
    std::fprintf(stderr, "%s:%d: invariant violated: %s (%s)\n", file, line, what, condition);
    std::abort();
}

}  // namespace ibp_check

#ifdef IBP_CHECK_INVARIANTS
#define IBP_ASSERT(condition, what) \
    ((condition) ? static_cast<void>(0) : ::ibp_check::failed(#condition, what, __FILE__, __LINE__))
#else
#define IBP_ASSERT(condition, what) static_cast<void>(0)
#endif
