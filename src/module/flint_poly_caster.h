// Conversion of Python FlintPoly objects, refusing uninitialised ones.
//
// FlintPoly.__new__(FlintPoly), or a subclass whose __new__ skips __init__,
// gives a Python object whose C++ value was never constructed.  pybind11's
// own conversion would hand out that raw storage as a FlintPoly and FLINT
// would read garbage.  Such an object does not convert here, so every
// function and method given one raises TypeError instead.
#pragma once

#include <pybind11/pybind11.h>

#include "poly/flint_poly.h"

namespace pybind11::detail {

template <>
class type_caster<ibp_poly::FlintPoly> : public type_caster_base<ibp_poly::FlintPoly> {
public:
    bool load(handle src, bool convert) {
        if (src && typeinfo != nullptr && PyObject_TypeCheck(src.ptr(), typeinfo->type) &&
            !reinterpret_cast<instance*>(src.ptr())->get_value_and_holder().holder_constructed()) {
            return false;
        }
        return type_caster_base<ibp_poly::FlintPoly>::load(src, convert);
    }
};

}  // namespace pybind11::detail
