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
//   values that are not FlintPoly) takes pybind11's generic conversion of
//   the same argument, so what is accepted, what is refused and with which
//   error stay exactly those of the generic conversion.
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

namespace ibp_module {

// Equations in, replace_sint's result out.
struct RowList {
    std::vector<ibp_core::Row> rows;
};
// Forward elimination, back substitution and solve results.
struct PivotRowList {
    std::vector<ibp_core::PivotRow> rows;
};
// ibps_to_blocks' result.
struct BlockList {
    std::vector<ibp_core::RowBlock> blocks;
};

}  // namespace ibp_module

namespace pybind11::detail {

// A dict {index: FlintPoly} of the row, whose coefficients move out.
inline object dict_of(ibp_core::Row& row, const ibp_module::FlintPolyMaker& maker) {
    dict d;
    // Ascending index order, as the dicts of the generic conversion.
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        object key = reinterpret_steal<object>(PyLong_FromLong(it->first));
        object value = maker.make(it->second);
        if (!key || !value || PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) {
            throw error_already_set();
        }
    }
    return std::move(d);
}

// A new list of n items, item i made by item(i).
template <typename Item>
handle list_of(std::size_t n, Item&& item) {
    list result(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), item(i).release().ptr());
    }
    return result.release();
}

// The tuple (key, value).
inline object keyed(int key, object value) {
    object k = reinterpret_steal<object>(PyLong_FromLong(key));
    if (!k) {
        throw error_already_set();
    }
    return make_tuple(std::move(k), std::move(value));
}

// Reads a list of plain dicts {int: FlintPoly} straight into rows; false
// (rows unspecified) when src is of any other shape.
inline bool load_plain_rows(handle src, std::vector<ibp_core::Row>& rows) {
    if (!PyList_CheckExact(src.ptr())) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(src.ptr());
    rows.clear();
    rows.reserve(static_cast<std::size_t>(n));
    const type_info* flint_type = get_type_info(typeid(FlintPoly), /*throw_if_missing=*/true);
    make_caster<FlintPoly> value;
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
                const value_and_holder vh =
                    reinterpret_cast<instance*>(v)->get_value_and_holder(flint_type);
                if (!vh.holder_constructed()) {
                    return false;
                }
                c = static_cast<const FlintPoly*>(vh.value_ptr());
            } else if (value.load(v, false)) {
                c = &cast_op<const FlintPoly&>(value);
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
            std::sort(row.begin(), row.end(),
                      [](const ibp_core::Term& a, const ibp_core::Term& b) {
                          return ibp_core::precedes(a.first, b.first);
                      });
        }
        rows.push_back(std::move(row));
    }
    return true;
}

template <>
struct type_caster<ibp_module::RowList> {
    PYBIND11_TYPE_CASTER(ibp_module::RowList, make_caster<IbpSystem>::name);

    bool load(handle src, bool convert) {
        if (load_plain_rows(src, value.rows)) {
            return true;
        }
        make_caster<IbpSystem> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        IbpSystem& system = cast_op<IbpSystem&>(generic);
        value.rows.clear();
        value.rows.reserve(system.size());
        for (Ibp& eq : system) {
            value.rows.push_back(ibp_core::to_row(std::move(eq)));
        }
        return true;
    }

    static handle cast(ibp_module::RowList&& src, return_value_policy, handle) {
        const ibp_module::FlintPolyMaker maker;
        return list_of(src.rows.size(), [&](std::size_t i) { return dict_of(src.rows[i], maker); });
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
        return list_of(src.rows.size(), [&](std::size_t i) {
            auto& [pivot, row] = src.rows[i];
            return keyed(pivot, dict_of(row, maker));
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
        value.blocks = ibp_core::to_row_blocks(cast_op<std::vector<IbpBlock>&&>(std::move(generic)));
        return true;
    }

    static handle cast(ibp_module::BlockList&& src, return_value_policy, handle) {
        const ibp_module::FlintPolyMaker maker;
        return list_of(src.blocks.size(), [&](std::size_t i) {
            auto& [key, rows] = src.blocks[i];
            object eqs = reinterpret_steal<object>(
                list_of(rows.size(), [&](std::size_t j) { return dict_of(rows[j], maker); }));
            return keyed(key, std::move(eqs));
        });
    }
};

}  // namespace pybind11::detail
