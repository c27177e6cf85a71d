#include "gateway/message_module.hpp"

#include "support/c_function.hpp"

#include <cctype>
#include <string>

namespace vesmira::gateway {

namespace {

// _b(x): x.encode("latin1"), each character of x standing for one byte.
PyObject *latin1_bytes(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        static const char *keywords[] = {"x", nullptr};
        PyObject *x = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_b", const_cast<char **>(keywords), &x))
            throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(x).attr("encode")("latin1");
    });
}

PyMethodDef latin1_bytes_def = {"_b", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(latin1_bytes)),
                                METH_VARARGS | METH_KEYWORDS, "_b($module, /, x)\n--\n\n"};

std::string upper(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void build_message_module(py::module_ &m, const FileSchema &file) {
    import_module_as(m, "sys", "sys");
    def_module_function(m, &latin1_bytes_def);
    import_module_as(m, "_descriptor", "google.protobuf.descriptor");
    import_module_as(m, "_message", "google.protobuf.message");
    import_module_as(m, "_reflection", "google.protobuf.reflection");
    import_module_as(m, "_symbol_database", "google.protobuf.symbol_database");
    import_module_as(m, "descriptor_pb2", "google.protobuf.descriptor_pb2");
    py::object sym_db = m.attr("_symbol_database").attr("Default")();
    m.attr("_sym_db") = sym_db;

    // Current runtimes build descriptors only inside a pool: the file goes
    // into the default pool (the one behind the default symbol database),
    // which makes the file, message and field descriptors from the bytes.
    const std::string serialized = serialize_file_descriptor(file);
    py::object file_descriptor = sym_db.attr("pool").attr("AddSerializedFile")(py::bytes(serialized));
    m.attr("DESCRIPTOR") = file_descriptor;
    sym_db.attr("RegisterFileDescriptor")(file_descriptor);

    py::object by_name = file_descriptor.attr("message_types_by_name");
    for (const MessageSchema &message : file.messages) {
        py::str name(message.name.data(), message.name.size());
        m.attr(py::str("_" + upper(message.name))) = by_name[name];
    }

    // The module's dotted name, not its last component, so that pickle can
    // find the classes again.
    py::object get_message_class = py::module_::import("google.protobuf.message_factory").attr("GetMessageClass");
    py::object module_name = m.attr("__name__");
    for (const MessageSchema &message : file.messages) {
        py::str name(message.name.data(), message.name.size());
        py::object cls = get_message_class(by_name[name]);
        cls.attr("__module__") = module_name;
        m.attr(name) = cls;
        sym_db.attr("RegisterMessage")(cls);
    }
}

}  // namespace vesmira::gateway
