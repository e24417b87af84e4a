/*
 * Binds the polynomial class to Python with its own allocation and deallocation slots, three
 * constructors and a reader for the coefficients. Each constructor makes the C++ object first and
 * then hands it to init_flint_poly, which ties it to the Python instance.
 */
#include <pybind11/stl.h>

#include <flint/flint.h>
#include <flint/fmpz.h>

#include "module/bindings.h"
#include "module/flint_poly_objects.h"
#include "module/row_casters.h"
#include "poly/flint_poly.h"

namespace py = pybind11;
using ibp_poly::FlintPoly;
using py::detail::value_and_holder;

namespace {

// One coefficient as an exact Python int, whatever its size.
PyObject* coeff_to_python(const fmpz* c) {
    if (fmpz_fits_si(c)) {
        return PyLong_FromLong(fmpz_get_si(c));
    }
    // Base 16 keeps the conversion linear in the number of digits, and Python's limit on the
    // length of int strings does not apply to bases that are powers of two.
    char* hex = fmpz_get_str(nullptr, 16, c);
    PyObject* value = PyLong_FromString(hex, nullptr, 16);
    flint_free(hex);
    return value;
}

py::list coeffs_to_python(const FlintPoly& p) {
    // The zero polynomial has length 0 and gives an empty list; 1 + 3x^2 has length 3 and gives
    // [1, 0, 3].
    const slong len = fmpz_poly_length(p.poly);
    auto coeffs = ibp_module::checked<py::list>(PyList_New(len));
    for (slong i = 0; i < len; ++i) {
        PyObject* value = coeff_to_python(p.poly->coeffs + i);
        if (value == nullptr) {
            throw py::error_already_set();
        }
        // Steals the reference to value, so it is not released here. If a later coefficient fails,
        // freeing the list releases those already stored and skips the null slots.
        PyList_SET_ITEM(coeffs.ptr(), i, value);
    }
    return coeffs;
}

}  // namespace

void bind_flint_poly(py::module_& m) {
    py::class_<FlintPoly>(m, "FlintPoly", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                              heap_type->ht_type.tp_new = ibp_module::flint_poly_new;
                              heap_type->ht_type.tp_dealloc = ibp_module::flint_poly_dealloc;
                          }))
        // py::init<...>, with the object made by init_flint_poly.
        .def(
            "__init__",
            [](value_and_holder& v_h) {
                ibp_module::init_flint_poly(v_h, std::make_unique<FlintPoly>());
            },
            py::detail::is_new_style_constructor())
        .def(
            "__init__",
            [](value_and_holder& v_h, int n) {
                ibp_module::init_flint_poly(v_h, std::make_unique<FlintPoly>(n));
            },
            py::detail::is_new_style_constructor())
        .def(
            "__init__",
            [](value_and_holder& v_h, const std::vector<std::int64_t>& coeffs) {
                ibp_module::init_flint_poly(v_h, std::make_unique<FlintPoly>(coeffs));
            },
            py::detail::is_new_style_constructor())
        .def("__repr__", &FlintPoly::to_string)
        .def("__str__", &FlintPoly::to_string)
        .def("get_coeffs", &coeffs_to_python,
             "Returns the coefficients of the polynomial as a list, where the index is the "
             "exponent");
}
