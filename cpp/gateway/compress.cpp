// Module body of vesmira.mod.tradeapi.sdk.common.compress: payload codecs
// (identity, Snappy raw block, gzip member, LZ4 frame) registered by
// CompressType, each only when its library imports.
#include "support/c_function.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

// The codecs read their library modules from this module's attributes at
// each call, as a Python function reads its globals (a test or caller may
// rebind them). pybind11 runs a module body once per interpreter and keeps
// the module, so there is one such module to remember (held for the life of
// the process, as pybind11 holds it).
PyObject *codec_module = nullptr;

py::object library(const char *name) { return py::reinterpret_borrow<py::object>(codec_module).attr(name); }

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
PyObject *snappy_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_compress(args, kwargs);
        return truthy(a.data) ? library("snappy").attr("compress")(a.data) : a.data;
    });
}

PyObject *snappy_uncompress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse(args, kwargs, "O|O:uncompress", encoding_keywords, py::str("utf-8"));
        return truthy(a.data) ? library("snappy").attr("uncompress")(a.data) : a.data;
    });
}

PyObject *gzip_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] { return library("gzip").attr("compress")(encoded(parse_compress(args, kwargs))); });
}

PyObject *gzip_uncompress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_uncompress(args, kwargs);
        return decoded(library("gzip").attr("decompress")(a.data), a.second);
    });
}

PyObject *lz4_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body(
        [&] { return library("lz4").attr("frame").attr("compress")(encoded(parse_compress(args, kwargs))); });
}

PyObject *lz4_uncompress(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        CodecArgs a = parse_uncompress(args, kwargs);
        return decoded(library("lz4").attr("frame").attr("decompress")(a.data), a.second);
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

py::object make_codec(py::module_ &m, const char *name, py::handle base, const char *doc, PyMethodDef (&methods)[2]) {
    py::dict ns;
    ns["__doc__"] = doc;
    py::object cls = make_class(m, name, py::make_tuple(base), ns);
    for (PyMethodDef &def : methods) def_static_function(cls, &def);
    m.attr(name) = cls;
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

constexpr const char *kCodecDoc = "Abstract base class for data compress.";

}  // namespace

VESMIRA_MODULE(compress, m) {
    codec_module = m.inc_ref().ptr();
    import_sibling_name(m, "CompressType", "enums");
    py::object compress_type = m.attr("CompressType");
    py::object object = py::module_::import("builtins").attr("object");

    py::object none_codec = make_codec(m, "NoneCompress", object, kCodecDoc, none_methods);
    py::dict registry;
    registry[compress_type.attr("Normal")] = none_codec;
    m.attr("support_compress") = registry;

    unless_import_fails([&] {
        import_module_as(m, "snappy", "snappy");
        py::object codec =
            make_codec(m, "SnappyCompress", none_codec, "Abstract base class for snappy compress.", snappy_methods);
        registry[compress_type.attr("Snappy")] = codec;
    });
    unless_import_fails([&] {
        import_module_as(m, "gzip", "gzip");
        registry[compress_type.attr("Zip")] = make_codec(m, "GzipCompress", object, kCodecDoc, gzip_methods);
    });
    unless_import_fails([&] {
        // As `import lz4.frame`: the submodule is loaded, the top package bound.
        py::object lz4 = py::reinterpret_steal<py::object>(
            PyImport_ImportModuleLevel("lz4.frame", nullptr, nullptr, nullptr, 0));
        if (!lz4) throw py::error_already_set();
        m.attr("lz4") = lz4;
        registry[compress_type.attr("LZ")] = make_codec(m, "Lz4Compress", object, kCodecDoc, lz4_methods);
    });

    def_module_function(m, &facory_def);
}
