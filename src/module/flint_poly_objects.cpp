#include "module/flint_poly_objects.h"

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "module/pybind11_version.h"

namespace py = pybind11;
using py::detail::instance;
using py::detail::type_info;
using py::detail::value_and_holder;

namespace ibp_module {

namespace {

using Holder = std::unique_ptr<FlintPoly>;
static_assert(std::is_same_v<py::class_<FlintPoly>::holder_type, Holder>,
              "FlintPoly is bound with the default holder");

}  // namespace

FlintPolyMaker::FlintPolyMaker()
    : type_(py::detail::get_type_info(typeid(FlintPoly), /*throw_if_missing=*/true)) {
    // One value and holder per object, and no base-class addresses that
    // would have registry entries of their own.
    if (!type_->simple_type || !type_->simple_ancestors) {
        py::pybind11_fail("FlintPoly is expected to be bound without bases");
    }
}

py::object FlintPolyMaker::make(FlintPoly& c) const {
    PyObject* self = flint_poly_new(type_->type, nullptr, nullptr);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    auto object = py::reinterpret_steal<py::object>(self);
    auto* inst = reinterpret_cast<instance*>(self);
    value_and_holder v_h = inst->get_value_and_holder(type_, /*throw_if_missing=*/false);
    inst->owned = true;
    init_flint_poly(v_h, std::make_unique<FlintPoly>(std::move(c)));
    return object;
}

void init_flint_poly(value_and_holder& v_h, std::unique_ptr<FlintPoly> value) {
    if (Py_TYPE(v_h.inst) != v_h.type->type) {
        py::detail::register_instance(v_h.inst, value.get(), v_h.type);
    }
    FlintPoly* raw = value.release();
    v_h.value_ptr() = raw;
    v_h.set_instance_registered();
    new (std::addressof(v_h.holder<Holder>())) Holder(raw);
    v_h.set_holder_constructed();
}

// pybind11's allocation of an instance (make_new_instance), which goes on
// with a null object when Python is out of memory.
extern "C" PyObject* flint_poly_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    try {
        reinterpret_cast<instance*>(self)->allocate_layout();
    } catch (const std::bad_alloc&) {
        // Nothing of the instance was made: its memory goes back as it came.
        type->tp_free(self);
        Py_DECREF(type);
        return PyErr_NoMemory();
    }
    return self;
}

// pybind11's deallocation of an instance (clear_instance and
// pybind11_object_dealloc) for an object of exactly the FlintPoly type,
// whose registry entry may be missing; anything else takes pybind11's own.
extern "C" void flint_poly_dealloc(PyObject* self) {
    PyTypeObject* python_type = Py_TYPE(self);
    const type_info* type = py::detail::get_type_info(python_type);
    if (type == nullptr || python_type != type->type || !type->simple_type ||
        PyType_HasFeature(python_type, Py_TPFLAGS_HAVE_GC)) {
        py::detail::pybind11_object_dealloc(self);
        return;
    }
    auto* inst = reinterpret_cast<instance*>(self);
    value_and_holder v_h = inst->get_value_and_holder(type, /*throw_if_missing=*/false);
    if (v_h) {
        if (v_h.instance_registered()) {
            // False for a result object, which has no entry.
            py::detail::deregister_instance(inst, v_h.value_ptr(), type);
        }
        if (inst->owned || v_h.holder_constructed()) {
            type->dealloc(v_h);
        }
    } else if (v_h.holder_constructed()) {
        type->dealloc(v_h);
    }
    inst->deallocate_layout();
    if (inst->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    PyObject** dict = _PyObject_GetDictPtr(self);
    if (dict != nullptr) {
        Py_CLEAR(*dict);
    }
    if (inst->has_patients) {
        py::detail::clear_patients(self);
    }
    python_type->tp_free(self);
    Py_DECREF(python_type);
}

}  // namespace ibp_module
