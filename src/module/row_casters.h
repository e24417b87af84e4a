// Conversions between Python equations and the core's rows.
//
// Python passes equations as dicts {index: FlintPoly}; the core works on
// rows, vectors of (index, coefficient) in descending index order.  Going
// through pybind11's generic conversion to std::map and then to rows costs
// a tree node and a coefficient copy per term on the way in and again on the
// way out, which is most of a call on small systems.  These casters convert
// in one step:
//
// - In: a list of dicts with int keys and FlintPoly values goes straight to
//   rows, one coefficient copy per term.  Anything else (other sequences or
//   mappings, subclasses, keys that are not plain ints, ints out of range,
//   values that are not FlintPoly) takes the generic conversion of the same
//   argument: pybind11's, so that what is accepted, what is refused and with
//   which error stay exactly its own, with two differences in the casters
//   below.  An equation is read from its own list of items, so a key whose
//   __index__ changes the dict being read cannot free what is being read;
//   and an interrupt (KeyboardInterrupt, SystemExit, MemoryError) raised by
//   a key's __index__ or __int__ propagates instead of counting as "does
//   not convert".
// - Out: rows become dicts, each coefficient moved into a new FlintPoly.
//
// The names shown in signatures are those of the generic conversions.
#pragma once

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ibp/core.h"
#include "module/flint_poly_caster.h"
#include "module/flint_poly_objects.h"
#include "module/pybind11_version.h"

namespace ibp_module {

namespace py = pybind11;

// An integral index given as an argument, read as load_index reads it.
struct IndexArgument {
    int value = 0;
};

// Equations in, replace_sint's result out.
struct RowList {
    // A result's host goes after its rows are converted and freed (see
    // Host::workers).
    std::shared_ptr<const ibp_core::Host> host;
    std::vector<ibp_core::Row> rows;
};
// Forward elimination, back substitution and solve results.
struct PivotRowList {
    std::shared_ptr<const ibp_core::Host> host;
    std::vector<ibp_core::PivotRow> rows;
};
// ibps_to_blocks' result.
struct BlockList {
    std::vector<ibp_core::RowBlock> blocks;
};

// Whether the exception being raised is one that must reach the caller even
// where a conversion takes failures as "does not convert": an interrupt, an
// exit, or memory running out.
inline bool must_propagate() {
    return PyErr_ExceptionMatches(PyExc_Exception) == 0 ||
           PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
}

// Clears the exception of a failed conversion ("does not convert"), or
// throws it when it must propagate.
inline void clear_conversion_error() {
    if (must_propagate()) {
        throw pybind11::error_already_set();
    }
    PyErr_Clear();
}

// pybind11's conversion of an int (the same objects accepted, the same ones
// refused), except that an exception that must propagate does.
inline bool load_index(pybind11::handle src, bool convert, int& out) {
    PyObject* o = src.ptr();
    if (o == nullptr || PyFloat_Check(o) || !(convert || PyLong_Check(o) || PyIndex_Check(o))) {
        return false;
    }
    const long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred() != nullptr) {
        clear_conversion_error();
        if (convert && PyNumber_Check(o) != 0) {
            auto as_int = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Long(o));
            if (!as_int) {
                clear_conversion_error();
                return false;
            }
            return load_index(as_int, false, out);
        }
        return false;
    }
    if (v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// A new reference as an object; the Python error (MemoryError) as an
// exception when there is none.  (pybind11's list, dict and tuple
// constructors turn a failed allocation into a RuntimeError instead.)
template <typename T = py::object>
T checked(PyObject* new_reference) {
    if (new_reference == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<T>(new_reference);
}

// A dict {index: FlintPoly} of the row, whose coefficients move out.
inline py::object dict_of(ibp_core::Row& row, const FlintPolyMaker& maker) {
    ibp_core::check_leaving(row);
    auto d = checked<py::dict>(PyDict_New());
    // Ascending index order, as the dicts of the generic conversion.
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        py::object key = py::reinterpret_steal<py::object>(PyLong_FromLong(it->first));
        py::object value = maker.make(it->second);
        if (!key || !value || PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return std::move(d);
}

// A new list of n items, item i made by item(i).
template <typename Item>
py::handle list_of(std::size_t n, Item&& item) {
    auto result = checked<py::list>(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), item(i).release().ptr());
    }
    return result.release();
}

// The tuple (key, value).
inline py::object keyed(int key, py::object value) {
    py::object k = checked(PyLong_FromLong(key));
    auto pair = checked<py::tuple>(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.ptr(), 0, k.release().ptr());
    PyTuple_SET_ITEM(pair.ptr(), 1, value.release().ptr());
    return std::move(pair);
}

// Reads a list of plain dicts {int: FlintPoly} straight into rows; false
// (rows unspecified) when src is of any other shape.
inline bool load_plain_rows(py::handle src, std::vector<ibp_core::Row>& rows) {
    if (!PyList_CheckExact(src.ptr())) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(src.ptr());
    rows.clear();
    rows.reserve(static_cast<std::size_t>(n));
    const py::detail::type_info* flint_type =
        py::detail::get_type_info(typeid(FlintPoly), /*throw_if_missing=*/true);
    py::detail::make_caster<FlintPoly> value;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The list is not changed during the loop: nothing here runs Python code.
        PyObject* eq = PyList_GET_ITEM(src.ptr(), i);
        if (!PyDict_CheckExact(eq)) {
            return false;
        }
        ibp_core::Row row;
        row.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(eq)));
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        bool sorted = true;
        while (PyDict_Next(eq, &pos, &k, &v)) {
            if (!PyLong_CheckExact(k)) {
                return false;
            }
            const FlintPoly* c = nullptr;
            if (Py_TYPE(v) == flint_type->type) {
                // A FlintPoly itself: its value directly, once it is known to
                // have been constructed.
                const py::detail::value_and_holder vh =
                    reinterpret_cast<py::detail::instance*>(v)->get_value_and_holder(flint_type);
                if (!vh.holder_constructed()) {
                    return false;
                }
                c = static_cast<const FlintPoly*>(vh.value_ptr());
            } else if (value.load(v, false)) {
                c = &py::detail::cast_op<const FlintPoly&>(value);
            } else {
                return false;
            }
            int overflow = 0;
            const long key = PyLong_AsLongAndOverflow(k, &overflow);
            if (overflow != 0 || key < INT_MIN || key > INT_MAX) {
                return false;
            }
            if (!row.empty() && !ibp_core::precedes(row.back().first, static_cast<int>(key))) {
                sorted = false;
            }
            row.emplace_back(static_cast<int>(key), *c);
        }
        if (!sorted) {
            // Keys of a dict are distinct, so this order is strict.
            std::sort(row.begin(), row.end(), [](const ibp_core::Term& a, const ibp_core::Term& b) {
                return ibp_core::precedes(a.first, b.first);
            });
        }
        rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace ibp_module

namespace pybind11::detail {

template <>
struct type_caster<ibp_module::IndexArgument> {
    PYBIND11_TYPE_CASTER(ibp_module::IndexArgument, make_caster<int>::name);

    bool load(handle src, bool convert) {
        return ibp_module::load_index(src, convert, value.value);
    }
};

// One equation: pybind11's conversion of a mapping, reading the keys and
// values from a list of items this conversion owns.
template <>
class type_caster<Ibp> : public map_caster<Ibp, int, ibp_poly::FlintPoly> {
public:
    bool load(handle src, bool convert) {
        if (!object_is_convertible_to_std_map(src, convert)) {
            return false;
        }
        object items;
        if (PyDict_Check(src.ptr())) {
            items = reinterpret_steal<object>(PyDict_Items(src.ptr()));
        } else {
            if (!convert) {
                return false;
            }
            auto mapping_items = reinterpret_steal<object>(PyMapping_Items(src.ptr()));
            if (!mapping_items) {
                throw error_already_set();
            }
            // As a dict first: later items of the same key replace earlier ones.
            dict as_dict(reinterpret_borrow<iterable>(mapping_items));
            items = reinterpret_steal<object>(PyDict_Items(as_dict.ptr()));
        }
        if (!items) {
            throw error_already_set();
        }
        value.clear();
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The list holds the item, and the item its key and value.
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            int key = 0;
            make_caster<ibp_poly::FlintPoly> coefficient;
            if (!ibp_module::load_index(PyTuple_GET_ITEM(item, 0), convert, key) ||
                !coefficient.load(PyTuple_GET_ITEM(item, 1), convert)) {
                return false;
            }
            value.emplace(key, cast_op<ibp_poly::FlintPoly&&>(std::move(coefficient)));
        }
        return true;
    }
};

// (key, equation) and (key, equations): pybind11's conversion of a pair,
// with the key read as load_index reads it.
template <typename Second>
class keyed_caster : public tuple_caster<std::pair, int, Second> {
public:
    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src)) {
            return false;
        }
        const auto seq = reinterpret_borrow<sequence>(src);
        if (seq.size() != 2) {
            return false;
        }
        int key = 0;
        const bool key_loaded = ibp_module::load_index(object(seq[0]), convert, key) &&
                                this->subcasters.first.load(int_(key), false);
        // Both halves are read, as pybind11 reads them, before either counts.
        const bool second_loaded = this->subcasters.second.load(object(seq[1]), convert);
        return key_loaded && second_loaded;
    }
};
template <>
class type_caster<PivotIbp> : public keyed_caster<Ibp> {};
template <>
class type_caster<IbpBlock> : public keyed_caster<IbpSystem> {};

template <>
struct type_caster<ibp_module::RowList> {
    PYBIND11_TYPE_CASTER(ibp_module::RowList, make_caster<IbpSystem>::name);

    bool load(handle src, bool convert) {
        if (ibp_module::load_plain_rows(src, value.rows)) {
            return true;
        }
        make_caster<IbpSystem> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.rows = ibp_core::to_rows(cast_op<IbpSystem&&>(std::move(generic)));
        return true;
    }

    static handle cast(ibp_module::RowList&& src, return_value_policy, handle) {
        const ibp_module::FlintPolyMaker maker;
        return ibp_module::list_of(src.rows.size(), [&](std::size_t i) {
            return ibp_module::dict_of(src.rows[i], maker);
        });
    }
};

template <>
struct type_caster<ibp_module::PivotRowList> {
    PYBIND11_TYPE_CASTER(ibp_module::PivotRowList, make_caster<std::vector<PivotIbp>>::name);

    bool load(handle src, bool convert) {
        make_caster<std::vector<PivotIbp>> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.rows = ibp_core::to_pivot_rows(cast_op<std::vector<PivotIbp>&&>(std::move(generic)));
        return true;
    }

    static handle cast(ibp_module::PivotRowList&& src, return_value_policy, handle) {
        const ibp_module::FlintPolyMaker maker;
        return ibp_module::list_of(src.rows.size(), [&](std::size_t i) {
            auto& [pivot, row] = src.rows[i];
            return ibp_module::keyed(pivot, ibp_module::dict_of(row, maker));
        });
    }
};

template <>
struct type_caster<ibp_module::BlockList> {
    PYBIND11_TYPE_CASTER(ibp_module::BlockList, make_caster<std::vector<IbpBlock>>::name);

    bool load(handle src, bool convert) {
        make_caster<std::vector<IbpBlock>> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.blocks =
            ibp_core::to_row_blocks(cast_op<std::vector<IbpBlock>&&>(std::move(generic)));
        return true;
    }

    static handle cast(ibp_module::BlockList&& src, return_value_policy, handle) {
        const ibp_module::FlintPolyMaker maker;
        return ibp_module::list_of(src.blocks.size(), [&](std::size_t i) {
            auto& [key, rows] = src.blocks[i];
            object eqs = reinterpret_steal<object>(ibp_module::list_of(
                rows.size(), [&](std::size_t j) { return ibp_module::dict_of(rows[j], maker); }));
            return ibp_module::keyed(key, std::move(eqs));
        });
    }
};

}  // namespace pybind11::detail
