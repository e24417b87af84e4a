"""Feeds every argument of every function and constructor of ibp_solver with
wrong, odd and extreme values, and with keys whose __index__ changes the
containers being read.  Run as a script (by tests/test_fuzz.py, in a
subprocess, so that a crash fails the test instead of killing the run):

    python tests/fuzz_worker.py SEED ROUNDS

Each value has a kind:
  valid - converts; the call must succeed and leave its arguments unchanged;
  bad   - does not convert; the call must raise TypeError;
  odd   - legal to accept or to refuse; the call must return or raise an
          ordinary Exception (never crash, never SystemError).
The report goes to stderr (the module's progress lines go to stdout); the
exit status is 1 when any call broke its rule.
"""

import collections.abc
import decimal
import fractions
import random
import sys
import traceback

import ibp_solver
from ibp_solver import FlintPoly

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


# ---------------------------------------------------------- odd Python objects

class Sub(FlintPoly):
    """An ordinary subclass: a valid coefficient."""


class SubWithExtras(FlintPoly):
    """A subclass with state and dunder methods of its own: still valid."""

    def __init__(self, *args):
        super().__init__(*args)
        self.tag = "extra"

    def __repr__(self):
        return "SubWithExtras()"

    def __eq__(self, other):
        raise RuntimeError("never compared")

    __hash__ = None


class SubSkipsInit(FlintPoly):
    """An __init__ that never calls FlintPoly's: calling the class raises
    TypeError, but __new__ alone gives an object whose C++ value was never
    constructed."""

    def __init__(self):
        pass


def uninitialised():
    return FlintPoly.__new__(FlintPoly)


def uninitialised_sub():
    return SubSkipsInit.__new__(SubSkipsInit)


class SubWithIndex(FlintPoly):
    """A FlintPoly that also claims to be an integer."""

    def __index__(self):
        return 3


class IndexRaises:
    def __index__(self):
        raise ValueError("no index")


class IndexHuge:
    def __index__(self):
        return 2**200


class IntOnly:
    def __int__(self):
        return 4


class LyingSequence(collections.abc.Sequence):
    """Claims an enormous length."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return {1: FlintPoly(1)}
        raise IndexError(i)


class RaisingSequence(collections.abc.Sequence):
    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i == 2:
            raise ZeroDivisionError("item 2")
        if i >= 5:
            raise IndexError(i)
        return {i: FlintPoly(1)}


class LenRaises(collections.abc.Sequence):
    def __len__(self):
        raise OverflowError("no length")

    def __getitem__(self, i):
        raise IndexError(i)


class ShrinkingList(list):
    """Empties itself while being read."""

    def __getitem__(self, i):
        item = list.__getitem__(self, i)
        self.clear()
        return item


class ItemsRaises:
    def items(self):
        raise KeyError("no items")


class ItemsNotIterable:
    def items(self):
        return 5


class ItemsWrongShape:
    def items(self):
        return [(1,), (1, FlintPoly(1), 3)]


class ItemsHuge:
    def items(self):
        return ((k, FlintPoly(1)) for k in range(100_000))


class DictOverridingItems(dict):
    def items(self):
        return [(7, FlintPoly(2)), (3, FlintPoly(1))]


class ClearsOwner:
    """A key whose __index__ empties the container it was put into (an
    equation, or the system holding it), while that is being read."""

    def __init__(self, value=1):
        self.owner = None
        self.value = value

    def __index__(self):
        if self.owner is not None:
            self.owner.clear()
        return self.value

    def __hash__(self):
        return self.value


def clearing_equation(owner_is_system=False):
    key = ClearsOwner()
    eq = {key: FlintPoly([1, 2, 3]), 2: FlintPoly([4, 5])}
    system = [eq, {2: FlintPoly(1), 3: FlintPoly(2)}]
    key.owner = system if owner_is_system else eq
    return system


def clearing_pair():
    key = ClearsOwner(2)
    eq = {2: FlintPoly([1, 2]), 3: FlintPoly(7)}
    pair = [key, eq]
    key.owner = eq
    return [pair]


def raising_generator():
    yield {1: FlintPoly(1)}
    raise ZeroDivisionError("in generator")


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_tuple(depth):
    value = ()
    for _ in range(depth):
        value = (value, value) if depth < 20 else (value,)
    return value


# ------------------------------------------------------------------ the values

class Gen:
    """Random valid values of each argument type, and wrong ones."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    # valid ------------------------------------------------------------------
    def int32(self):
        return self.rng.choice([0, 1, -1, 5, INT32_MIN, INT32_MAX, self.rng.randint(-50, 50), True])

    def int64_list(self):
        n = self.rng.randint(0, 4)
        return [self.rng.choice([0, 1, -3, INT64_MIN, INT64_MAX, self.rng.randint(-9, 9)])
                for _ in range(n)]

    def poly(self):
        r = self.rng.random()
        if r < 0.1:
            return Sub(self.rng.randint(-3, 3))
        if r < 0.15:
            return SubWithExtras([1, 2])
        if r < 0.2:
            return FlintPoly()
        return FlintPoly([self.rng.randint(-3, 3) for _ in range(self.rng.randint(0, 3))])

    def ibp(self):
        n = self.rng.randint(0, 4)
        return {self.rng.randint(-3, 8): self.poly() for _ in range(n)}

    def system(self):
        eqs = [self.ibp() for _ in range(self.rng.randint(0, 5))]
        return tuple(eqs) if self.rng.random() < 0.2 else eqs

    def block(self):
        pair = [self.int32() if self.rng.random() < 0.2 else self.rng.randint(-3, 8), self.system()]
        return pair if self.rng.random() < 0.2 else tuple(pair)

    def blocks(self):
        return [self.block() for _ in range(self.rng.randint(0, 4))]

    def row(self):
        pair = [self.rng.randint(-3, 8), self.ibp()]
        return pair if self.rng.random() < 0.2 else tuple(pair)

    def rows(self):
        return [self.row() for _ in range(self.rng.randint(0, 4))]

    def verbose(self):
        return self.rng.choice([False, None, 0, 0.0])  # quiet ones only

    # bad: does not convert --------------------------------------------------
    COMMON_BAD = [None, "text", b"bytes", object(), 1j, float("nan")]

    def bad_int(self, bits):
        lo, hi = (INT32_MIN, INT32_MAX) if bits == 32 else (INT64_MIN, INT64_MAX)
        return self.rng.choice([hi + 1, lo - 1, 2**200, -(2**200), 1.0, 1.5, float("inf"),
                                "1", [], {}, (), FlintPoly(1), Sub(1), IndexRaises(),
                                IndexHuge()] + self.COMMON_BAD)

    def bad_key(self):
        """A hashable value that is no 32-bit integer."""
        # No float equal to an int: it would only overwrite that int key.
        return self.rng.choice([INT32_MAX + 1, INT32_MIN - 1, 2**200, 2.5, 1.5, "1", b"1",
                                (), (1,), None, FlintPoly(1), IndexRaises(), IndexHuge(),
                                frozenset()])

    def bad_poly(self):
        return self.rng.choice([1, 0, 1.5, [1, 2], (1,), {}, "x", uninitialised(),
                                uninitialised_sub(), Sub.__new__(Sub), IndexRaises(),
                                int] + self.COMMON_BAD)

    def bad_ibp(self):
        return self.rng.choice([1, [(1, FlintPoly(1))], {1, 2}, FlintPoly(1), "ab",
                                ItemsNotIterable(), ItemsRaises(), ItemsWrongShape(),
                                nested_list(3)] + self.COMMON_BAD)

    def bad_sequence(self):
        return self.rng.choice([1, "ab", b"ab", FlintPoly(1), {1: FlintPoly(1)}, 2.5]
                               + self.COMMON_BAD)

    def bad_pair(self, second):
        first = self.rng.randint(0, 5)
        return self.rng.choice([(first,), (first, second, 1), (), "ab", {first: second},
                                (first, second, first, second), 5] + self.COMMON_BAD)

    def bad_verbose(self):
        return self.rng.choice(["yes", "", [], [1], {}, (), object(), FlintPoly(1), b"x"])


# Schema nodes: how to make a valid value and how to make a bad one at each
# level, and how to reach into a valid value to spoil one of its parts.

def spoil(gen, schema, value):
    """A copy of `value` (valid for `schema`) with one part, at a random
    depth, replaced by a value that does not convert."""
    rng = gen.rng
    kind = schema
    if kind == "int32":
        return gen.bad_int(32)
    if kind == "ctor_int":
        # Neither an int nor a sequence, which the list overload would take.
        while isinstance(bad := gen.bad_int(32), (list, tuple)):
            pass
        return bad
    if kind == "int64_list":
        if value and rng.random() < 0.7:
            out = list(value)
            out[rng.randrange(len(out))] = gen.bad_int(64)
            return out
        # Not an int either, which the int overload would take.
        while isinstance(bad := gen.bad_sequence(), int):
            pass
        return bad if rng.random() < 0.5 else [gen.bad_int(64)]
    if kind == "poly":
        return gen.bad_poly()
    if kind == "ibp":
        if value and rng.random() < 0.7:
            out = dict(value)
            key = rng.choice(list(out))
            if rng.random() < 0.5:
                out[key] = gen.bad_poly()
            else:
                out[gen.bad_key()] = out.pop(key)
            return out
        return gen.bad_ibp()
    if kind in ("system", "blocks", "rows"):
        item = {"system": "ibp", "blocks": "block", "rows": "row"}[kind]
        if value and rng.random() < 0.7:
            out = list(value)
            i = rng.randrange(len(out))
            out[i] = spoil(gen, item, out[i])
            return out if rng.random() < 0.8 else tuple(out)
        return gen.bad_sequence()
    if kind in ("block", "row"):
        second = {"block": "system", "row": "ibp"}[kind]
        if rng.random() < 0.7:
            first, rest = value
            if rng.random() < 0.5:
                return (spoil(gen, "int32", first), rest)
            return (first, spoil(gen, second, rest))
        return gen.bad_pair(getattr(gen, second)())
    if kind == "verbose":
        return gen.bad_verbose()
    raise AssertionError(kind)


# The functions and their argument schemas.
FUNCTIONS = {
    "FlintPoly(int)": (FlintPoly, ["ctor_int"]),
    "FlintPoly(list)": (FlintPoly, ["int64_list"]),
    "ibps_to_blocks": (ibp_solver.ibps_to_blocks, ["system"]),
    "replace_sint": (ibp_solver.replace_sint, ["int32", "system"]),
    "gauss_fwd_elim": (ibp_solver.gauss_fwd_elim, ["blocks", "verbose"]),
    "gauss_bwd_elim": (ibp_solver.gauss_bwd_elim, ["rows", "verbose"]),
    "solve_ibps": (ibp_solver.solve_ibps, ["system", "verbose"]),
}

# Values any argument may receive, whose acceptance is the binding library's
# business: the call must only not crash.
def odd_values():
    return [
        decimal.Decimal("2"), fractions.Fraction(3, 1), IntOnly(), True, SubWithIndex(1),
        LyingSequence(), RaisingSequence(), LenRaises(), ShrinkingList([{1: FlintPoly(1)}, {2: FlintPoly(1)}]),
        (x for x in [{1: FlintPoly(1)}, {2: FlintPoly(2)}]), raising_generator(),
        {1: FlintPoly(1)}.values(), {1, 2}, frozenset(), map(int, "12"), zip([1], [2]),
        range(5), bytearray(b"\x01\x02"), memoryview(b"\x01\x02"), ItemsHuge(),
        DictOverridingItems({1: FlintPoly(1)}),
        collections.OrderedDict([(2, FlintPoly(1)), (1, FlintPoly(2))]),
        [[{1: FlintPoly(1)}]], [(1, [{1: FlintPoly(1)}], [])], [(1, 2)], [(1, {})],
        nested_list(100_000), nested_tuple(10), nested_tuple(5000),
        [None] * 1_000_000, [0] * 1_000_000, list(range(-500_000, 500_000)),
        [{k: FlintPoly(1)} for k in range(100_000)][:1] * 100_000,
        {k: FlintPoly(k % 3) for k in range(100_000)},
        [SubWithIndex(2)], [{SubWithIndex(1): FlintPoly(1)}],
        clearing_equation(), clearing_equation(owner_is_system=True), clearing_pair(),
    ]


def snapshot(value):
    if isinstance(value, FlintPoly):
        return ("poly", id(value), repr(value))
    if isinstance(value, dict):
        return ("dict", id(value), [(k, snapshot(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, id(value), [snapshot(v) for v in value])
    return (type(value).__name__, repr(value))


class Report:
    def __init__(self):
        self.counts = collections.Counter()
        self.failures = []

    def run(self, name, func, args, kind, kwargs=None):
        kwargs = kwargs or {}
        before = snapshot(args) if kind == "valid" else None
        try:
            func(*args, **kwargs)
        except Exception as exc:  # noqa: BLE001 - classifying every outcome
            outcome = type(exc).__name__
            ok = (kind == "bad" and isinstance(exc, TypeError)) or (
                kind == "odd" and not isinstance(exc, SystemError))
            detail = "".join(traceback.format_exception_only(exc)).strip()[:300]
        else:
            outcome = "ok"
            ok = kind in ("valid", "odd")
            detail = ""
        if ok and kind == "valid" and snapshot(args) != before:
            ok, detail = False, "arguments changed"
        self.counts[(name, kind, outcome)] += 1
        if not ok:
            self.failures.append(f"{name} [{kind}] -> {outcome} {detail}\n    args: "
                                 f"{short(args)} {short(kwargs)}")


def short(value):
    try:
        text = repr(value)
    except Exception as exc:  # noqa: BLE001
        text = f"<unprintable: {type(exc).__name__}>"
    return text[:200]


def main(seed, rounds):
    gen = Gen(seed)
    report = Report()
    makers = {"int32": gen.int32, "ctor_int": gen.int32, "int64_list": gen.int64_list, "system": gen.system,
              "blocks": gen.blocks, "rows": gen.rows, "verbose": gen.verbose}

    for _ in range(rounds):
        for name, (func, schema) in FUNCTIONS.items():
            valid = [makers[s]() for s in schema]
            report.run(name, func, valid, "valid")
            for i, s in enumerate(schema):
                args = list(valid)
                args[i] = spoil(gen, s, valid[i])
                report.run(name, func, args, "bad")

    # Odd values in every position, the others valid.
    for name, (func, schema) in FUNCTIONS.items():
        for i in range(len(schema)):
            for odd in odd_values():
                args = [makers[s]() for s in schema]
                args[i] = odd
                report.run(name, func, args, "odd")

    # Wrong call shapes.
    system = [{1: FlintPoly(1), 2: FlintPoly(2)}]
    blocks = ibp_solver.ibps_to_blocks(system)
    rows = ibp_solver.gauss_fwd_elim(blocks, False)
    bad_calls = [
        ("ibps_to_blocks", ibp_solver.ibps_to_blocks, [], {}),
        ("ibps_to_blocks", ibp_solver.ibps_to_blocks, [], {"ibps": system}),
        ("ibps_to_blocks", ibp_solver.ibps_to_blocks, [system, system], {}),
        ("replace_sint", ibp_solver.replace_sint, [1], {"ibps": system}),
        ("replace_sint", ibp_solver.replace_sint, [], {"s": 1, "ibps": system}),
        ("replace_sint", ibp_solver.replace_sint, [1, system, 3], {}),
        ("gauss_fwd_elim", ibp_solver.gauss_fwd_elim, [blocks], {"verbose": False, "x": 1}),
        ("gauss_fwd_elim", ibp_solver.gauss_fwd_elim, [blocks, False, False], {}),
        ("gauss_bwd_elim", ibp_solver.gauss_bwd_elim, [], {"verbose": False}),
        ("gauss_bwd_elim", ibp_solver.gauss_bwd_elim, [rows], {"fwd_ibps": rows}),
        ("solve_ibps", ibp_solver.solve_ibps, [], {"ibps": system, "verbos": False}),
        ("FlintPoly", FlintPoly, [1, 2], {}),
        ("FlintPoly", FlintPoly, [], {"n": 1}),
        ("FlintPoly.get_coeffs", FlintPoly.get_coeffs, [FlintPoly(1), 1], {}),
        ("FlintPoly.get_coeffs", FlintPoly.get_coeffs, [1], {}),
        ("FlintPoly.__repr__", FlintPoly.__repr__, [uninitialised()], {}),
        ("FlintPoly.__str__", FlintPoly.__str__, [uninitialised_sub()], {}),
        ("FlintPoly.get_coeffs", FlintPoly.get_coeffs, [Sub.__new__(Sub)], {}),
        ("FlintPoly.__repr__", FlintPoly.__repr__, ["x"], {}),
        ("SubSkipsInit", SubSkipsInit, [], {}),
    ]
    for name, func, args, kwargs in bad_calls:
        report.run(name, func, args, "bad", kwargs)

    # Subclass instances created without their __init__ reaching FlintPoly's.
    class NoSuperInit(FlintPoly):
        def __init__(self):
            pass

    report.run("NoSuperInit()", NoSuperInit, [], "bad")
    for method in ("__repr__", "__str__", "get_coeffs"):
        report.run(f"uninitialised.{method}", getattr(uninitialised(), method), [], "bad")

    # Valid, large and extreme: must succeed.
    report.run("FlintPoly(list)", FlintPoly, [[INT64_MAX, INT64_MIN] * 50_000], "valid")
    report.run("ibps_to_blocks", ibp_solver.ibps_to_blocks,
               [[{k: FlintPoly(1), k + 1: FlintPoly(2)} for k in range(50_000)]], "valid")
    report.run("solve_ibps", ibp_solver.solve_ibps,
               [[{INT32_MIN: FlintPoly(1), INT32_MAX: FlintPoly(2)},
                 {INT32_MAX: FlintPoly(3), INT32_MIN: FlintPoly([0, 1])}], False], "valid")

    for (name, kind, outcome), n in sorted(report.counts.items()):
        print(f"{name:24} {kind:5} {outcome:20} {n}", file=sys.stderr)
    print(f"calls: {sum(report.counts.values())}, failures: {len(report.failures)}",
          file=sys.stderr)
    for failure in report.failures:
        print("FAIL", failure, file=sys.stderr)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
