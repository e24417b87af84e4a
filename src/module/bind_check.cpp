// ibpkit.verify's check (ibp/modular_check.h) and the relations of targets
// modulo a prime (ibp/modular_relations.h) on plain data: equations
// [{index: [c0, c1, ...]}], rows [(pivot, equation)] and targets [index] are
// read with the interpreter lock held, and worked on without it.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "ibp/modular_check.h"
#include "ibp/modular_relations.h"
#include "module/bindings.h"

namespace py = pybind11;

namespace {

using ibp_core::ModularEquations;
using ibp_core::ModularRows;
using ibp_core::ReductionCheck;

// Reads plain data made of the exact types of checked data (lists or tuples,
// dicts, ints), so that reading runs no Python code and nothing can change
// what is being read; false, with nothing raised, for anything else.
class PlainReader {
public:
    // Keeps a reference to the field, which must outlive the reader. The prime is held a second
    // time as a Python int, as big_residue needs it as an operand.
    explicit PlainReader(const ibp_core::PrimeField& field)
        : field_(field),
          prime_(py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(field.prime()))) {
        if (!prime_) {
            throw py::error_already_set();
        }
    }

    // Appends one equation after another to out. A false result can leave out filled in part, so a
    // caller must drop it then, as both bindings do by returning None.
    bool equations(py::handle src, ModularEquations& out) {
        PyObject* o = src.ptr();
        if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
            return false;
        }
        // The exact type check above is what allows the unchecked PySequence_Fast macros on o
        // itself. The items are borrowed, and stay valid as the lock is held and no Python code
        // runs.
        PyObject** items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            if (!equation(items[i], out)) {
                return false;
            }
        }
        return true;
    }

    bool rows(py::handle src, ModularRows& out) {
        PyObject* o = src.ptr();
        if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            PyObject* row = items[i];
            if ((!PyTuple_CheckExact(row) && !PyList_CheckExact(row)) ||
                PySequence_Fast_GET_SIZE(row) != 2) {
                return false;
            }
            int pivot = 0;
            if (!index(PySequence_Fast_GET_ITEM(row, 0), pivot) ||
                !equation(PySequence_Fast_GET_ITEM(row, 1), out.equations)) {
                return false;
            }
            // The pivot is added only after its equation was read, so pivots[i] belongs to
            // equation i of out.equations, given that out came in empty.
            out.pivots.push_back(pivot);
        }
        return true;
    }

    bool indices(py::handle src, std::vector<int>& out) {
        PyObject* o = src.ptr();
        if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(o);
        out.resize(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)));
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!index(items[i], out[i])) {
                return false;
            }
        }
        return true;
    }

private:
    static bool index(PyObject* key, int& out) {
        if (!PyLong_CheckExact(key)) {
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
        // An int past 64 bits sets overflow and raises nothing, while one such as 2147483648 fits
        // v but not a 32-bit int, so both tests are needed before the cast.
        if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }

    bool equation(PyObject* eq, ModularEquations& out) {
        if (!PyDict_CheckExact(eq)) {
            return false;
        }
        // Begun before any term is read, so an empty dict still counts as an equation and the
        // numbering of equations and pivots matches the source.
        out.begin_equation();
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* coefficients = nullptr;
        // PyDict_Next lends its references and needs a dict that does not change size; the exact
        // type checks in the loop keep Python code from running meanwhile.
        while (PyDict_Next(eq, &pos, &key, &coefficients)) {
            int integral = 0;
            if (!index(key, integral) ||
                (!PyList_CheckExact(coefficients) && !PyTuple_CheckExact(coefficients))) {
                return false;
            }
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(coefficients);
            PyObject** items = PySequence_Fast_ITEMS(coefficients);
            residues_.resize(static_cast<std::size_t>(n));
            // Stays true only if each coefficient is the integer 0, which is not the same as a
            // residue of 0: with prime 7, [7, 0] gives residues 0, 0 and zero false, while [0, 0]
            // or an empty list gives true.
            bool zero = true;
            for (Py_ssize_t j = 0; j < n; ++j) {
                // A bool is refused here too, since its type is a subclass of int and not int
                // itself.
                if (!PyLong_CheckExact(items[j])) {
                    return false;
                }
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(items[j], &overflow);
                if (overflow == 0) {
                    residues_[j] = field_.residue(v);
                    zero = zero && v == 0;
                } else {
                    residues_[j] = big_residue(items[j]);
                    zero = false;
                }
            }
            out.add_term(integral, residues_.data(), residues_.size(), zero);
        }
        return true;
    }

    // An int past 64 bits modulo the prime, by Python's own remainder.
    std::uint64_t big_residue(PyObject* c) const {
        // Python's remainder takes the sign of the divisor, so a negative int needs no correction:
        // -(2**64) with prime 7 gives 5, as 2**64 leaves 2.
        const auto r = py::reinterpret_steal<py::object>(PyNumber_Remainder(c, prime_.ptr()));
        if (!r) {
            throw py::error_already_set();
        }
        return PyLong_AsUnsignedLongLong(r.ptr());  // in 0 ... prime - 1
    }

    const ibp_core::PrimeField& field_;
    py::object prime_;
    // Scratch space for the coefficients of one term, a member so that its memory is reused; the
    // next term overwrites it.
    std::vector<std::uint64_t> residues_;
};

// Raises KeyboardInterrupt (or what a signal handler raised) in the work
// running without the interpreter lock.
void stop_on_signal() {
    // The work calls this with the lock released, and signal handlers can run Python code, so the
    // lock is taken first. In a thread other than Python's main one PyErr_CheckSignals runs no
    // handler and returns 0.
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// Needs the interpreter lock. The first item names the verdict and settles how many items follow,
// so a Python caller must look at it before unpacking the rest.
py::tuple outcome_of(const ReductionCheck& c) {
    using Verdict = ReductionCheck::Verdict;
    switch (c.verdict) {
        case Verdict::reduction:
            return py::make_tuple("reduction");
        case Verdict::same_pivot:
            return py::make_tuple("same pivot", c.other_row, c.row, c.pivot);
        case Verdict::pivot_missing:
            return py::make_tuple("pivot missing", c.row, c.pivot);
        case Verdict::not_reduced:
            return py::make_tuple("not reduced", c.row, c.pivot, c.integral, c.other_row);
        case Verdict::pivot_vanishes:
            return py::make_tuple("pivot vanishes");
        case Verdict::equation_lost:
            return py::make_tuple("equation lost", c.equation, c.integral);
        // Leaves the switch, as this verdict carries a list that has to be built first.
        case Verdict::rows_unreached:
            break;
    }
    py::list pivots;
    for (const int pivot : c.unreached) {
        pivots.append(pivot);
    }
    return py::make_tuple("rows unreached", pivots);
}

}  // namespace

void bind_check(py::module_& m) {
    m.def(
        "_check_modular",
        [](py::handle equations, py::handle rows, std::uint64_t prime, std::uint64_t point,
           std::uint64_t weight) -> py::object {
            const ibp_core::PrimeField field(prime);
            ModularEquations read_equations(field, point);
            ModularRows read_rows{ModularEquations(field, point), {}};
            PlainReader reader(field);
            if (!reader.equations(equations, read_equations) || !reader.rows(rows, read_rows)) {
                return py::none();
            }
            ReductionCheck outcome;
            {
                // From here to the end of the block no Python object may be touched; the work uses
                // only the C++ data read above. If stop_on_signal throws, the destructor takes the
                // lock back before pybind11 turns the exception into a Python one.
                py::gil_scoped_release unlocked;
                outcome =
                    ibp_core::check_reduction(read_equations, read_rows, weight, stop_on_signal);
            }
            return outcome_of(outcome);
        },
        "ibpkit.verify's check of rows against equations, plain data both, at point modulo "
        "prime with the weights weight**n: a tuple (verdict, ...), or None for data not made "
        "of lists or tuples, dicts and ints (to be checked first)",
        py::arg("equations"), py::arg("rows"), py::arg("prime"), py::arg("point"),
        py::arg("weight"));

    m.def(
        "_modular_relations",
        [](py::handle equations, py::handle targets, std::uint64_t prime,
           std::uint64_t point) -> py::object {
            const ibp_core::PrimeField field(prime);
            ModularEquations read_equations(field, point);
            std::vector<int> read_targets;
            PlainReader reader(field);
            if (!reader.equations(equations, read_equations) ||
                !reader.indices(targets, read_targets)) {
                return py::none();
            }
            std::vector<ibp_core::ModularRelation> relations;
            {
                py::gil_scoped_release unlocked;
                relations =
                    ibp_core::modular_relations(read_equations, read_targets, stop_on_signal);
            }
            py::dict out;
            // relations[i] answers read_targets[i]. A target given twice is set twice under the
            // same key, so the dict has one entry for it.
            for (std::size_t i = 0; i < read_targets.size(); ++i) {
                py::dict relation;
                for (const auto& [master, coefficient] : relations[i]) {
                    relation[py::int_(master)] = py::int_(coefficient);
                }
                out[py::int_(read_targets[i])] = std::move(relation);
            }
            return std::move(out);
        },
        "ibpkit's relations of targets modulo prime, with d at point: {target: {master: "
        "coefficient}} of the reduced equations, plain data, or None for data not made of lists "
        "or tuples, dicts and ints (to be checked first)",
        py::arg("equations"), py::arg("targets"), py::arg("prime"), py::arg("point"));
}
