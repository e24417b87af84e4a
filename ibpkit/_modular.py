"""The relations of targets modulo a prime, with d at one value: what a reduction gives there, in milliseconds.

``modular_relations(equations, targets, prime=p, point=x)`` brings the
equations, every coefficient evaluated at ``d = x`` modulo ``p``, to the
reduced row echelon form the exact reduction (``ibpkit.solve``) gives: each
row solved for the smallest index it holds and free of every other row's
pivot.  The integrals that lead no row are the masters.  Each target comes
back as ``{master: c}`` with target = sum of ``c * master``, the residues
``c`` non-zero; a target that is a master as ``{target: 1}``, one that
vanishes as ``{}``.  That is ``Problem.relations`` of the exact rows with
every coefficient evaluated at ``x`` modulo ``p`` (a residue of numerator
times the inverse of the denominator), so reconstructed relations can be
checked at a fresh point against it without an exact solve.

The work is ``ibp_solver._modular_relations`` (src/ibp/modular_relations.h):
Horner's rule on every coefficient, a sparse elimination in machine words,
and back substitution on the rows the targets need only.  It runs without
the interpreter lock; Ctrl-C stops it.
"""

from __future__ import annotations

import random
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from ibp_solver import _modular_relations

from ._data import integer, is_index
from .verify import checked_equations, is_prime, random_prime

__all__ = ["modular_relations", "random_prime_and_point"]

_LARGEST_PRIME = (1 << 63) - 1  # the words of the elimination hold residues below 2**63


def random_prime_and_point(rng: random.Random) -> tuple[int, int]:
    """A prime of 62 bits and a value of d below it, drawn from ``rng`` as ``ibpkit.verify`` draws them."""
    prime = random_prime(rng)
    return prime, rng.randrange(prime)


def modular_relations(equations: Sequence[Mapping[int, Any]], targets: Iterable[int], *,
                      prime: int, point: int) -> dict[int, dict[int, int]]:
    """The relation of each target at ``d = point`` modulo ``prime``: ``{target: {master: residue}}``.

    ``equations`` are plain data ``{index: [c0, c1, ...]}`` (or with
    FlintPoly coefficients), ``targets`` integral indices that the equations
    hold.  The relations are those of the reduced row echelon form of the
    equations evaluated at the point (see the module's doc), which is the
    exact reduction's evaluated there unless the point or the prime is
    special: where a coefficient that the exact elimination divides by (a
    polynomial in d whose degree grows with the system) vanishes modulo the
    prime, the echelon form has other pivots and other masters, and the
    relations differ.  For a prime and a point drawn at random
    (``random_prime_and_point``) that happens with a chance of the order of
    that degree / 2**61.

    ``ValueError`` for a prime that is not a prime from 3 to 2**63 - 1, a
    point outside 0 ... prime - 1 or a target that is no integral of the
    equations; ``TypeError`` or ``ValueError`` for equations that are not
    equations, as ``check_equations`` raises them.  Nothing given is
    modified.
    """
    p, x = integer(prime), integer(point)
    if p is None or x is None:
        raise TypeError(f"prime and point are integers, not {type(prime).__name__} and {type(point).__name__}")
    if not (3 <= p <= _LARGEST_PRIME and is_prime(p)):
        raise ValueError(f"the modulus must be a prime from 3 to 2**63 - 1, not {p}")
    if not 0 <= x < p:
        raise ValueError(f"the point must be from 0 to the prime - 1, not {x}")
    wanted = _checked_targets(targets)
    relations = _modular_relations(equations, wanted, p, x)  # None unless the equations are plain data as they are
    if relations is None:
        relations = _modular_relations(checked_equations(equations, "equations"), wanted, p, x)
        assert relations is not None, "checked equations were not taken as plain data"
    return relations


def _checked_targets(targets: Iterable[int]) -> list[int]:
    if isinstance(targets, (str, bytes, Mapping)) or not isinstance(targets, Iterable):
        raise TypeError(f"targets are a list of integral indices, not {type(targets).__name__}")
    out = []
    for target in targets:
        index = integer(target)
        if index is None:
            raise TypeError(f"a target is an integral index, not {target!r}"[:200])
        if not is_index(index):
            raise ValueError(f"target {index} is no integral of the equations")
        out.append(index)
    return out
