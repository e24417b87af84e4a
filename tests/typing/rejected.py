# Calls the stubs must reject.  Each line tagged "# E: code" is a mistake that
# mypy reports with that error code and that the module refuses at run time
# with TypeError; the lines above the first tag set the scene.
from fractions import Fraction

import ibpkit
from ibp_solver import FlintPoly, gauss_bwd_elim, gauss_fwd_elim, ibps_to_blocks, replace_sint, solve_ibps

ibps = [{1: FlintPoly([-2, 1]), 2: FlintPoly(1)}, {1: FlintPoly(3), 3: FlintPoly(1)}]
blocks = ibps_to_blocks(ibps)
rows = solve_ibps(ibps, verbose=False)

FlintPoly(1.5)  # E: call-overload
FlintPoly([1.0, 2.0])  # E: list-item
FlintPoly("12")  # E: arg-type
FlintPoly(n=3)  # E: call-overload
FlintPoly(1, 2)  # E: call-overload
FlintPoly(1) * FlintPoly(2)  # E: operator
solve_ibps([{1: 2}], verbose=False)  # E: dict-item
solve_ibps([{1.5: FlintPoly(1)}], verbose=False)  # E: dict-item
solve_ibps([{1: None}], verbose=False)  # E: dict-item
solve_ibps(ibps, False, True)  # E: call-arg
solve_ibps(ibps, quiet=True)  # E: call-arg
solve_ibps(ibps, verbose="no")  # E: arg-type
ibps_to_blocks(ibps=ibps)  # E: call-arg
replace_sint(1, ibps=ibps)  # E: call-arg
replace_sint(1.0, ibps)  # E: arg-type
gauss_fwd_elim(ibps, verbose=False)  # E: arg-type
gauss_bwd_elim(blocks, verbose=False)  # E: arg-type
next(iter(rows[0][1].values())).get_coeffs() + "x"  # E: operator
ibpkit.to_flint([{1: [Fraction(1, 2)]}])  # E: list-item
ibpkit.to_flint([{1: [1.5]}])  # E: list-item
ibpkit.to_flint([{1: 3}])  # E: dict-item
