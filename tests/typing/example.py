"""Every entry point of ibp_solver, as a user would call it.

Type-checked with ``mypy --strict`` against the installed stubs and run by the
test suite, so the stubs accept what the module accepts and describe what it
returns.
"""

from collections.abc import Mapping, Sequence

import ibp_solver
import ibpkit
from ibp_solver import FlintPoly


def d_minus(k: int) -> FlintPoly:
    """The polynomial d - k."""
    return FlintPoly([-k, 1])


def main() -> None:
    # The three constructors, and the ways back out.
    zero = FlintPoly()
    two = FlintPoly(2)
    poly = FlintPoly((3, 0, 1))
    text: list[str] = [str(poly), repr(two), str(zero)]
    coeffs: list[int] = poly.get_coeffs()
    assert coeffs == [3, 0, 1] and text == ["x^2+3", "2", "0"]
    assert zero.get_coeffs() == []

    # Massive tadpoles: index 1 is I(3), 2 is I(2), 3 is I(1) (the master).
    ibps: list[dict[int, FlintPoly]] = [
        {3: d_minus(2), 2: FlintPoly(-2)},
        {2: d_minus(4), 1: FlintPoly(-4)},
    ]
    blocks: list[tuple[int, list[dict[int, FlintPoly]]]] = ibp_solver.ibps_to_blocks(ibps)
    fwd = ibp_solver.gauss_fwd_elim(blocks, verbose=False)
    rows = ibp_solver.gauss_bwd_elim(fwd, False)
    solved: list[tuple[int, dict[int, FlintPoly]]] = ibp_solver.solve_ibps(ibps, verbose=False)
    assert [pivot for pivot, _ in rows] == [pivot for pivot, _ in solved] == [2, 1]

    # Any sequence of mappings is accepted in place of a list of dicts.
    eqs: Sequence[Mapping[int, FlintPoly]] = tuple(ibps)
    reduced: list[dict[int, FlintPoly]] = ibp_solver.replace_sint(2, eqs)
    assert reduced[0].keys() == {1, 3}
    # The same system as ibpkit's plain data, and the rows read back.
    plain: list[ibpkit.Equation] = [{3: [-2, 1], 2: [-2]}, {2: [-4, 1], 1: [-4]}]
    plain_rows: list[ibpkit.Row] = ibpkit.rows_from_flint(
        ibp_solver.solve_ibps(ibpkit.to_flint(plain, system="tadpoles"), verbose=False)
    )
    assert plain_rows == ibpkit.rows_from_flint(solved) == ibpkit.rows_from_flint(ibpkit.rows_to_flint(plain_rows))
    assert ibpkit.from_flint(ibps) == plain and ibpkit.check_equations(plain) == plain
    many: dict[str, list[ibpkit.Row]] = ibpkit.reduce_many({"tadpoles": plain}, processes=1)
    assert many == {"tadpoles": plain_rows}
    # A family of one's own: defined as strings, generated, reduced, read.
    tadpole = ibpkit.Family(["k"], [], ["k^2 + 1"], name="tadpole")
    problem: ibpkit.Problem = tadpole.generate(dots=2, numerator_power=0)
    reports: list[tuple[str, int, int]] = []
    family_rows: list[ibpkit.Row] = ibpkit.solve(
        problem.equations, threads=1, progress=lambda phase, done, total: reports.append((phase, done, total))
    )
    masters: list[tuple[int, ...]] = problem.masters(family_rows)
    assert masters == [(1,)] and reports[-1] == ("back", len(family_rows), len(family_rows))
    relations = problem.relations(family_rows)
    assert problem.relations(family_rows, targets=[(2,)]) == {(2,): relations[(2,)]}
    integer: dict[tuple[int, ...], dict[tuple[int, ...], tuple[list[int], list[int]]]] = problem.relations(
        family_rows, form="integer"
    )
    assert integer[(2,)] == {(1,): ([2, -1], [2])}  # (2 - d) / 2
    # Rows checked against their equations, in either form.
    checked: ibpkit.Verification = ibpkit.verify(problem.equations, family_rows, seed=1)
    assert checked.rows == len(family_rows) and ibpkit.verify(ibps, solved).equations == len(ibps)

    for pivot, row in solved:
        for index, coeff in row.items():
            print(pivot, index, coeff.get_coeffs())


if __name__ == "__main__":
    main()
