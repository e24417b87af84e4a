// Registration of the module's class and functions.
#pragma once

#include <pybind11/pybind11.h>

#include "module/flint_poly_caster.h"

void bind_flint_poly(pybind11::module_& m);
void bind_ibp(pybind11::module_& m);
void bind_seeding(pybind11::module_& m);
void bind_check(pybind11::module_& m);
