// ibp_solver._Seeding: the Laporta seeding of ibpkit.laporta in the core
// (ibp/seeding.h), its results handed out as ibpkit's plain data.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "ibp/seeding.h"
#include "module/bindings.h"

namespace py = pybind11;

namespace {

// (d coefficient, [(position, [(((position, step), ...), coefficient), ...]), ...])
using ShiftArgument = std::tuple<std::vector<std::pair<int, int>>, std::int64_t>;
using TermArgument = std::tuple<int, std::vector<ShiftArgument>>;
using OperatorArgument = std::tuple<std::int64_t, std::vector<TermArgument>>;

// The seeding with the Python ints of its integral indices, made once and
// shared by every equation, as in a system generated in Python.
struct PySeeding {
    ibp_core::Seeding seeding;
    // Empty until index_objects fills it; afterwards indices[i] is the int i for integral i.
    std::vector<py::object> indices;
};

// Takes over a new reference from the C API. A null result means that a Python error is pending,
// which is passed on as a C++ exception.
py::object steal(PyObject* object) {
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

void require_finished(const PySeeding& self) {
    if (!self.seeding.finished()) {
        // pybind11 turns std::logic_error into a RuntimeError in Python.
        throw std::logic_error("the seeding is not finished");
    }
}

// The ints of the integral indices, made on first use.
const std::vector<py::object>& index_objects(PySeeding& self) {
    require_finished(self);
    // Comparing sizes rather than testing for an empty vector also covers a first use that failed
    // for lack of memory: with 3 of 10 ints made, the next call clears them and makes all 10. The
    // check above comes first because the integrals are numbered only by finish.
    if (self.indices.size() != self.seeding.integral_count()) {
        self.indices.clear();
        self.indices.reserve(self.seeding.integral_count());
        for (std::size_t i = 0; i < self.seeding.integral_count(); ++i) {
            self.indices.push_back(steal(PyLong_FromSize_t(i)));
        }
    }
    return self.indices;
}

}  // namespace

void bind_seeding(py::module_& m) {
    py::class_<PySeeding>(m, "_Seeding",
                          "The IBP system of a family's seeds (see ibpkit.laporta): expand(end) "
                          "the seeds in steps, finish(), then read equations(begin, end), "
                          "integrals() and targets()")
        .def(py::init([](int positions, int lines, const py::bytes& zero_line_sectors,
                         const std::vector<OperatorArgument>& operators,
                         std::vector<std::vector<int>> symmetries, std::int64_t dots,
                         std::int64_t numerator_power, std::int64_t max_seeds,
                         const py::bytes& lowered_sectors,
                         std::pair<std::int64_t, std::int64_t> lowered_bounds) {
                 ibp_core::SeedingFamily family;
                 family.positions = positions;
                 family.lines = lines;
                 // Each byte is one flag, so the two bytes 1 and 0 give true and false. The
                 // conversion to std::string goes by the length of the bytes object and keeps zero
                 // bytes.
                 for (const char flag : std::string(zero_line_sectors)) {
                     family.zero_line_sectors.push_back(flag != 0);
                 }
                 // Unpacks the nested tuples level by level. For example (2, [(0, [(((1, -1),),
                 // 3)])]) becomes an operator with d_coefficient 2 and one term at position 0,
                 // whose single shift has the one move (1, -1) and the coefficient 3.
                 for (const auto& [d_coefficient, terms] : operators) {
                     ibp_core::IbpOperator op{d_coefficient, {}};
                     for (const auto& [position, shifts] : terms) {
                         ibp_core::OperatorTerm term{position, {}};
                         for (const auto& [moves, coefficient] : shifts) {
                             term.shifts.push_back({moves, coefficient});
                         }
                         op.terms.push_back(std::move(term));
                     }
                     family.operators.push_back(std::move(op));
                 }
                 family.symmetries = std::move(symmetries);
                 ibp_core::LoweredSectors lowered;
                 for (const char flag : std::string(lowered_sectors)) {
                     lowered.flags.push_back(flag != 0);
                 }
                 std::tie(lowered.dots, lowered.numerator_power) = lowered_bounds;
                 // family and lowered are moved from here and must not be read afterwards. indices
                 // starts empty, as no integral is numbered yet. pybind11 takes ownership of the
                 // raw pointer.
                 return new PySeeding{ibp_core::Seeding(std::move(family), dots, numerator_power,
                                                        max_seeds, std::move(lowered)),
                                      {}};
             }),
             py::arg("positions"), py::arg("lines"), py::arg("zero_line_sectors"),
             py::arg("operators"), py::arg("symmetries"), py::arg("dots"),
             py::arg("numerator_power"), py::arg("max_seeds"),
             py::arg("lowered_sectors") = py::bytes(),
             py::arg("lowered_bounds") = std::pair<std::int64_t, std::int64_t>{0, 0})
        .def_property_readonly("seeds",
                               [](const PySeeding& self) { return self.seeding.seed_count(); })
        .def_property_readonly("expanded",
                               [](const PySeeding& self) { return self.seeding.expanded(); })
        .def(
            "expand", [](PySeeding& self, std::size_t end) { self.seeding.expand(end); },
            "The IBP equations of the seeds from the last expanded up to end", py::arg("end"))
        .def(
            "finish", [](PySeeding& self) { self.seeding.finish(); },
            "The symmetry equations, and the integrals numbered")
        .def_property_readonly("equation_count",
                               [](const PySeeding& self) {
                                   // Unlike seeds and expanded, which can be read while the seeds
                                   // are expanded in steps, the count is held back until finish,
                                   // which still adds the symmetry equations.
                                   require_finished(self);
                                   return self.seeding.equation_count();
                               })
        .def(
            "equations",
            [](PySeeding& self, std::size_t begin, std::size_t end) {
                // Throws before finish, so the count and the equations below are read from a
                // finished seeding.
                const std::vector<py::object>& indices = index_objects(self);
                const ibp_core::Seeding& seeding = self.seeding;
                // end is exclusive and an empty range is allowed: with 10 equations, 10 to 10
                // gives an empty list and 9 to 11 raises IndexError. A negative argument does not
                // get here, as it does not convert to std::size_t.
                if (begin > end || end > seeding.equation_count()) {
                    throw py::index_error("equations " + std::to_string(begin) + " to " +
                                          std::to_string(end) + " of " +
                                          std::to_string(seeding.equation_count()));
                }
                // The list starts with null slots, one per equation, which PyList_SET_ITEM may
                // fill without releasing an old item. If something throws midway, freeing the list
                // copes with slots that are still null.
                py::list out(end - begin);
                for (std::size_t e = begin; e < end; ++e) {
                    const auto [first, last] = seeding.equation(e);
                    py::dict equation;
                    for (auto* entry = first; entry != last; ++entry) {
                        // A c1 of 0 is left out, while c0 is written even if it is 0, to keep c1
                        // in second place: c0 = 5, c1 = 0 gives [5], and c0 = 0, c1 = 2 gives [0,
                        // 2].
                        const bool linear = entry->c1 != 0;
                        py::list coefficients(linear ? 2 : 1);
                        // PyList_SET_ITEM steals the reference, hence release(), without which the
                        // int would be released twice.
                        PyList_SET_ITEM(coefficients.ptr(), 0,
                                        steal(PyLong_FromLongLong(entry->c0)).release().ptr());
                        if (linear) {
                            PyList_SET_ITEM(coefficients.ptr(), 1,
                                            steal(PyLong_FromLongLong(entry->c1)).release().ptr());
                        }
                        // PyDict_SetItem, by contrast, takes references of its own, so the shared
                        // int stays owned by indices too and coefficients drops its own reference
                        // at the end of the pass.
                        if (PyDict_SetItem(equation.ptr(), indices[entry->integral].ptr(),
                                           coefficients.ptr()) != 0) {
                            throw py::error_already_set();
                        }
                    }
                    PyList_SET_ITEM(out.ptr(), e - begin, equation.release().ptr());
                }
                return out;
            },
            "The equations [begin, end) as dicts {integral index: [c0, c1]} (c0 + c1 d, "
            "without trailing zeros)",
            py::arg("begin"), py::arg("end"))
        .def(
            "integrals",
            [](PySeeding& self) {
                const std::vector<py::object>& indices = index_objects(self);
                const ibp_core::Seeding& seeding = self.seeding;
                py::dict out;
                for (std::size_t i = 0; i < seeding.integral_count(); ++i) {
                    const std::int32_t* a = seeding.integral(i);
                    // A tuple may be filled in place only while it is new and nothing else holds
                    // it, so it goes into the dict after its last slot is set.
                    py::tuple exponents(seeding.positions());
                    for (std::size_t k = 0; k < seeding.positions(); ++k) {
                        PyTuple_SET_ITEM(exponents.ptr(), k,
                                         steal(PyLong_FromLong(a[k])).release().ptr());
                    }
                    if (PyDict_SetItem(out.ptr(), indices[i].ptr(), exponents.ptr()) != 0) {
                        throw py::error_already_set();
                    }
                }
                return out;
            },
            "{index: exponent tuple} of every integral of the equations")
        .def(
            "targets",
            [](const PySeeding& self) {
                // Targets are given as integral indices, which exist only once finish has numbered
                // the integrals.
                require_finished(self);
                return self.seeding.targets();
            },
            "The indices of the targets, sorted");
}
