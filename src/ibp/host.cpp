#include "ibp/host.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ibp_core {

void report(const Host& host, const char* format, ...) {
    char line[256];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::vector<char> long_line;
    const char* text = line;
    if (static_cast<std::size_t>(n) >= sizeof line) {
        long_line.resize(static_cast<std::size_t>(n) + 1);
        va_start(args, format);
        std::vsnprintf(long_line.data(), long_line.size(), format, args);
        va_end(args);
        text = long_line.data();
    }
    if (host.progress) {
        host.progress(text, static_cast<std::size_t>(n));
    } else {
        std::fwrite(text, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
    }
}

}  // namespace ibp_core
