// Module body of vesmira.mod.tradeapi.sdk.common.compress: payload codecs
// (identity, Snappy raw block, gzip member, LZ4 frame) registered by
// CompressType, each only when its library imports.
#include "support/c_function.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

// The codecs read their library modules from the attributes of the module
// their class was made in, at each call, as a Python function reads its
// globals (a test or caller may rebind them). Each codec class is made with
// that module as its own (PyType_GetModule), so a second import of the module
// (after its removal from sys.modules) makes new classes over the new module
// object and leaves the first module's codecs reading the first module.
py::object library(PyObject *codec_class, const char *name) {
    PyObject *module = PyType_GetModule(reinterpret_cast<PyTypeObject *>(codec_class));
    if (!module) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(module).attr(name);
}

// A codec method's arguments: `data` and one optional second parameter, by
// position or by keyword.
struct CodecArgs {
    py::object data;
    py::object second;
};

const char *encoding_keywords[] = {"data", "encoding", nullptr};
const char *decoding_keywords[] = {"data", "decoding", nullptr};

CodecArgs parse(PyObject *args, PyObject *kwargs, const char *format, const char **keywords,
                py::object second_default) {
    PyObject *data = nullptr;
    PyObject *second = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &data, &second))
        throw py::error_already_set();
    return {py::reinterpret_borrow<py::object>(data),
            second ? py::reinterpret_borrow<py::object>(second) : std::move(second_default)};
}

CodecArgs parse_compress(PyObject *args, PyObject *kwargs) {
    return parse(args, kwargs, "O|O:compress", encoding_keywords, py::str("utf-8"));
}

CodecArgs parse_uncompress(PyObject *args, PyObject *kwargs) {
    return parse(args, kwargs, "O|O:uncompress", decoding_keywords, py::none());
}

// Text is encoded; anything else passes through as the same object.
py::object encoded(const CodecArgs &a) {
    return PyUnicode_Check(a.data.ptr()) ? a.data.attr("encode")(a.second) : a.data;
}

py::object decoded(py::object result, const py::object &decoding) {
    return truthy(decoding) ? result.attr("decode")(decoding) : result;
}

// ---------------------------------------------------------------- codecs

PyObject *none_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] { return encoded(parse_compress(args, kwargs)); });
}

PyObject *none_uncompress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_uncompress(args, kwargs);
        return decoded(a.data, a.second);
    });
}

// Snappy ignores its second parameter and hands false payloads back untouched.
PyObject *snappy_compress(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_compress(args, kwargs);
        return truthy(a.data) ? library(cls, "snappy").attr("compress")(a.data) : a.data;
    });
}

PyObject *snappy_uncompress(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse(args, kwargs, "O|O:uncompress", encoding_keywords, py::str("utf-8"));
        return truthy(a.data) ? library(cls, "snappy").attr("uncompress")(a.data) : a.data;
    });
}

PyObject *gzip_compress(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body(
        [&] { return library(cls, "gzip").attr("compress")(encoded(parse_compress(args, kwargs))); });
}

PyObject *gzip_uncompress(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_uncompress(args, kwargs);
        return decoded(library(cls, "gzip").attr("decompress")(a.data), a.second);
    });
}

PyObject *lz4_compress(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body(
        [&] { return library(cls, "lz4").attr("frame").attr("compress")(encoded(parse_compress(args, kwargs))); });
}

PyObject *lz4_uncompress(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_uncompress(args, kwargs);
        return decoded(library(cls, "lz4").attr("frame").attr("decompress")(a.data), a.second);
    });
}

// compress_facory(compress_type): the codec class registered for the type,
// read from the module's support_compress at each call.
PyObject *compress_facory(PyObject *module, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        static const char *keywords[] = {"compress_type", nullptr};
        PyObject *compress_type = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:compress_facory", const_cast<char **>(keywords),
                                         &compress_type))
            throw py::error_already_set();
        py::object registry = py::reinterpret_borrow<py::object>(module).attr("support_compress");
        return registry[py::handle(compress_type)];
    });
}

// ------------------------------------------------------------ definitions

using CFunction = PyObject *(*)(PyObject *, PyObject *, PyObject *);

PyMethodDef method(const char *name, CFunction fn, const char *signature) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS,
            signature};
}

#define COMPRESS_SIGNATURE "compress($cls, /, data, encoding='utf-8')\n--\n\n"
#define UNCOMPRESS_SIGNATURE "uncompress($cls, /, data, decoding=None)\n--\n\n"

PyMethodDef none_methods[] = {method("compress", none_compress, COMPRESS_SIGNATURE),
                              method("uncompress", none_uncompress, UNCOMPRESS_SIGNATURE)};
PyMethodDef snappy_methods[] = {
    method("compress", snappy_compress, COMPRESS_SIGNATURE),
    method("uncompress", snappy_uncompress, "uncompress($cls, /, data, encoding='utf-8')\n--\n\n")};
PyMethodDef gzip_methods[] = {method("compress", gzip_compress, COMPRESS_SIGNATURE),
                              method("uncompress", gzip_uncompress, UNCOMPRESS_SIGNATURE)};
PyMethodDef lz4_methods[] = {method("compress", lz4_compress, COMPRESS_SIGNATURE),
                             method("uncompress", lz4_uncompress, UNCOMPRESS_SIGNATURE)};
PyMethodDef facory_def =
    method("compress_facory", compress_facory, "compress_facory($module, /, compress_type)\n--\n\n");

// The codec classes, each a plain class (bases as given, no instance state)
// owned by the module that makes it.
#define CODEC_MODULE "vesmira.mod.tradeapi.sdk.common.compress"
constexpr unsigned kCodecFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

PyType_Slot codec_slots[] = {{Py_tp_doc, const_cast<char *>("Abstract base class for data compress.")}, {0, nullptr}};
PyType_Slot snappy_slots[] = {{Py_tp_doc, const_cast<char *>("Abstract base class for snappy compress.")},
                              {0, nullptr}};

PyType_Spec none_spec = {CODEC_MODULE ".NoneCompress", 0, 0, kCodecFlags, codec_slots};
PyType_Spec snappy_spec = {CODEC_MODULE ".SnappyCompress", 0, 0, kCodecFlags, snappy_slots};
PyType_Spec gzip_spec = {CODEC_MODULE ".GzipCompress", 0, 0, kCodecFlags, codec_slots};
PyType_Spec lz4_spec = {CODEC_MODULE ".Lz4Compress", 0, 0, kCodecFlags, codec_slots};

py::object make_codec(py::module_ &m, PyType_Spec &spec, py::handle base, PyMethodDef (&methods)[2]) {
    py::object cls = py::reinterpret_steal<py::object>(
        PyType_FromModuleAndSpec(m.ptr(), &spec, py::make_tuple(base).ptr()));
    if (!cls) throw py::error_already_set();
    for (PyMethodDef &def : methods) def_static_function(cls, &def);
    m.attr(cls.attr("__name__")) = cls;
    return cls;
}

// Runs one codec's registration; a library that does not import (ImportError
// or a subclass, raised anywhere in the block) leaves the codec out silently.
template <class Block>
void unless_import_fails(Block &&block) {
    try {
        block();
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace

VESMIRA_MODULE(compress, m) {
    import_sibling_name(m, "CompressType", "enums");
    py::object compress_type = m.attr("CompressType");
    py::object object = py::module_::import("builtins").attr("object");

    py::object none_codec = make_codec(m, none_spec, object, none_methods);
    py::dict registry;
    registry[compress_type.attr("Normal")] = none_codec;
    m.attr("support_compress") = registry;

    unless_import_fails([&] {
        import_module_as(m, "snappy", "snappy");
        registry[compress_type.attr("Snappy")] = make_codec(m, snappy_spec, none_codec, snappy_methods);
    });
    unless_import_fails([&] {
        import_module_as(m, "gzip", "gzip");
        registry[compress_type.attr("Zip")] = make_codec(m, gzip_spec, object, gzip_methods);
    });
    unless_import_fails([&] {
        // As `import lz4.frame`: the submodule is loaded, the top package bound.
        py::object lz4 = py::reinterpret_steal<py::object>(
            PyImport_ImportModuleLevel("lz4.frame", nullptr, nullptr, nullptr, 0));
        if (!lz4) throw py::error_already_set();
        m.attr("lz4") = lz4;
        registry[compress_type.attr("LZ")] = make_codec(m, lz4_spec, object, lz4_methods);
    });

    def_module_function(m, &facory_def);
}
