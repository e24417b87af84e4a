/*
 * Turns progress numbers into short console lines and delivers each report either to the host's
 * own sink or, without one, to stdout.
 */
#include "ibp/host.h"

#include <cstdio>

namespace ibp_core {

ConsoleText console_text(const Progress& report) {
    using Phase = Progress::Phase;
    using Step = Progress::Step;
    ConsoleText text{};
    const bool forward = report.phase == Phase::forward;
    int n = 0;
    switch (report.step) {
        case Step::begins:
            n = forward ? std::snprintf(text.bytes, sizeof text.bytes,
                                        "Performing forward elimination on %lld blocks...\n",
                                        report.total)
                        : std::snprintf(text.bytes, sizeof text.bytes,
                                        "\nPerforming back substitution on %lld rows...\n",
                                        report.total);
            break;
        // The leading \r redraws the same console line, and the trailing spaces cover digits left
        // by a longer number. With done 7 of 10, forward shows 3 / 10 and back shows 7 / 10; a
        // negative done, say -2 of 5, shows 7 / 5.
        case Step::advances:
            // Forward elimination shows the blocks the pass reduced.
            n = forward
                    ? std::snprintf(text.bytes, sizeof text.bytes, "\rBlocks left: %lld / %lld    ",
                                    report.total - report.done, report.total)
                    : std::snprintf(text.bytes, sizeof text.bytes, "\rRows solved: %lld / %lld    ",
                                    report.done, report.total);
            break;
        case Step::ends:
            // Moves off the line that the advances kept redrawing; for back, n stays 0, so the
            // size is 0 and nothing is printed.
            n = forward ? std::snprintf(text.bytes, sizeof text.bytes, "\n") : 0;
            break;
    }
    // Every text fits: two numbers of at most 20 characters and 50 more.
    text.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    return text;
}

void report(const Host& host, Progress::Phase phase, Progress::Step step, long long done,
            long long total) {
    const Progress progress{phase, step, done, total};
    // A sink replaces the console text entirely, and whatever it throws passes through to the
    // caller.
    if (host.progress) {
        host.progress(progress);
        return;
    }
    const ConsoleText text = console_text(progress);
    std::fwrite(text.bytes, 1, text.size, stdout);
    // Advances end without a newline, so a line-buffered stdout could hold them back.
    std::fflush(stdout);
}

}  // namespace ibp_core
