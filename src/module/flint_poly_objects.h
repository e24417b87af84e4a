// Python FlintPoly objects for result coefficients.
//
// pybind11 enters every object it makes into a registry keyed by the address
// of the C++ value, so that a C++ pointer handed to Python later finds the
// object that already wraps it.  The module never hands a pointer to a
// FlintPoly to Python: results are values, each moved into a new object.  So
// the registry entry of a result coefficient would never be looked up, only
// made and removed again, a node allocation and two hash-table updates per
// object, which is most of what a result costs on small systems.
//
// Result objects are therefore made without an entry.  They still carry
// pybind11's "registered" mark, which pybind11 also reads as "initialised"
// (a second __init__ on the object is ignored, so it never changes), and
// FlintPoly's deallocation function, installed when the class is bound,
// accepts a marked object that the registry does not hold.  Objects made by
// FlintPoly(...) from Python, and instances of Python subclasses, are made
// and destroyed by pybind11 as usual.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "poly/flint_poly.h"

namespace ibp_module {

using ibp_poly::FlintPoly;

// Completes a FlintPoly object being made (by __init__ or for a result) with
// value.  An object of exactly the FlintPoly type gets no registry entry;
// one of a Python subclass, which pybind11 deallocates, is entered before
// anything of it is set, so that running out of memory there leaves it as
// it was.  (pybind11's own __init__ makes the entry after the call, where
// an exception ends the process.)
void init_flint_poly(pybind11::detail::value_and_holder& v_h, std::unique_ptr<FlintPoly> value);

// FlintPoly's allocation and deallocation functions, installed in the type
// when the class is bound.
extern "C" PyObject* flint_poly_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
extern "C" void flint_poly_dealloc(PyObject* self);

// Makes result objects; looks the bound class up once, when constructed.
class FlintPolyMaker {
public:
    FlintPolyMaker();
    // A new FlintPoly object that takes c's value over (c is left zero).
    pybind11::object make(FlintPoly& c) const;

private:
    const pybind11::detail::type_info* type_;
};

}  // namespace ibp_module
