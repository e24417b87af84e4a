"""Reduces a system of about a million terms and reports time and memory.

    python tests/scale_run.py [N_BLOCKS ...]

For each N_BLOCKS (default 91000, that is 1,001,000 terms) a fresh
subprocess builds stress_systems.scale_system(N_BLOCKS), times the whole
solve_ibps, then the conversion and grouping (ibps_to_blocks) and the two
phases one by one, checks the reduced systems against their known form, and
reports the peak resident memory during the solve and overall.  Several
sizes show how the time grows with the input.  The reduction itself is cheap (one elimination per block, one
substitution per row), so the times are those of conversion, grouping,
bookkeeping and back substitution's choice of rows.  Exit status 1 when a
result is wrong.  tests/test_scale.py runs the million-term case.
"""

import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

DEFAULT_BLOCKS = 91_000


def measure(n_blocks):
    import ibp_solver
    from stress_systems import check_scale_solution, rss_bytes, scale_system

    figures = {"n_blocks": n_blocks}
    t = time.perf_counter()
    system = scale_system(n_blocks)
    figures["build_s"] = time.perf_counter() - t
    figures["equations"] = len(system)
    figures["terms"] = sum(len(eq) for eq in system)
    figures["rss_input_mb"] = rss_bytes() / 2**20

    def timed(name, func, *args):
        start = time.perf_counter()
        result = func(*args)
        figures[name + "_s"] = time.perf_counter() - start
        return result

    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    solved = timed("solve_ibps", ibp_solver.solve_ibps, system, False)
    figures["peak_solve_mb"] = peak_mb()
    check_scale_solution(solved, n_blocks)
    del solved

    blocks = timed("ibps_to_blocks", ibp_solver.ibps_to_blocks, system)
    assert len(blocks) == 2 * n_blocks
    rows = timed("gauss_fwd_elim", ibp_solver.gauss_fwd_elim, blocks, False)
    del blocks
    solved = timed("gauss_bwd_elim", ibp_solver.gauss_bwd_elim, rows, False)
    del rows
    check_scale_solution(solved, n_blocks)
    figures["peak_rss_mb"] = peak_mb()
    return figures


def main(argv):
    if argv and argv[0] == "--child":
        print(json.dumps(measure(int(argv[1]))))
        return 0
    status = 0
    for n in [int(a) for a in argv] or [DEFAULT_BLOCKS]:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(n)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"n_blocks={n}: FAILED\n{proc.stderr}", file=sys.stderr)
            status = 1
            continue
        f = json.loads(proc.stdout)
        print(f"{f['terms']:>9} terms {f['equations']:>7} equations: "
              f"build {f['build_s']:.2f} s, ibps_to_blocks {f['ibps_to_blocks_s']:.2f} s, "
              f"gauss_fwd_elim {f['gauss_fwd_elim_s']:.2f} s, "
              f"gauss_bwd_elim {f['gauss_bwd_elim_s']:.2f} s, "
              f"solve_ibps {f['solve_ibps_s']:.2f} s; "
              f"RSS with the input built {f['rss_input_mb']:.0f} MiB, peak during "
              f"solve_ibps {f['peak_solve_mb']:.0f} MiB, peak overall {f['peak_rss_mb']:.0f} MiB",
              flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
