// The pybind11 releases this module is written and tested against.
//
// Two parts of the module go below pybind11's public interface: the
// deallocation of FlintPoly objects (flint_poly_objects.cpp repeats the steps
// of pybind11's own instance deallocation) and the casters of row_casters.h
// (which derive from pybind11's map and pair casters).  A new minor release
// may change either, so another version is refused at compile time; the
// pins in pyproject.toml and the Makefile name the same range.
#pragma once

#include <pybind11/detail/common.h>

static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "ibp_solver is written against pybind11 3.1: check flint_poly_objects.cpp and "
              "row_casters.h against this release before widening the pin");
