/*
 * Uses the first row as the pivot to eliminate index s from the rows after it, and returns the
 * rows that remain, in their given order and without the pivot. A row with no term s passes
 * through; a row with one remains only when eliminate reports a combination. With several threads
 * and enough rows the work is split into parts, otherwise a plain loop makes the same test.
 */
#include <algorithm>

#include "ibp/core.h"
#include "ibp/workers.h"

namespace ibp_core {

std::vector<Row> replace_rows(int s, std::vector<Row> rows, const Host& host) {
    std::vector<Row> result;
    if (rows.size() < 2) {
        return result;
    }
    result.reserve(rows.size() - 1);
    const Row& pivot = rows.front();
    ScratchLease lease;
    if (host.threads > 1 && rows.size() > tuning::parallel_min_rows) {
        // Every equation against the pivot, in parts on all threads; the
        // equations that stay are put together in order.
        std::vector<char> kept(rows.size(), 0);
        const std::size_t per_part = tuning::rows_per_part;
        Workers& workers = workers_of(host);
        EliminationChecks caller_check(workers.caller_check());
        // The number of parts is rounded up: 10 rows and 4 per part give (9 + 3) / 4 = 3 parts,
        // rows 1 to 4, 5 to 8 and 9.
        workers.run((rows.size() - 1 + per_part - 1) / per_part,
                    [&](std::size_t part, PartContext& context) {
                        const std::size_t from = 1 + part * per_part;
                        const std::size_t to = std::min(rows.size(), from + per_part);
                        for (std::size_t i = from; i < to; ++i) {
                            Row& row = rows[i];
                            context.check();
                            if (find_term(row, s) == row.size() ||
                                eliminate(row, s, pivot, context.scratch) == Outcome::combined) {
                                settle(row);
                                // Each part writes its own bytes; a vector<bool> would pack flags
                                // of different parts into one word and race.
                                kept[i] = 1;
                            }
                        }
                    },
                    lease.scratch, caller_check);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (kept[i]) {
                result.push_back(std::move(rows[i]));
            }
        }
        return result;
    }
    EliminationChecks elimination_check(host.check);
    for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
        elimination_check();
        if (find_term(*row, s) == row->size() ||
            eliminate(*row, s, pivot, lease.scratch) == Outcome::combined) {
            settle(*row);
            result.push_back(std::move(*row));
        }
    }
    return result;
}

}  // namespace ibp_core
