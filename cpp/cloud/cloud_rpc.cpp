// Module body of vesmira.mod.korvane.utils.cloud_rpc: APIClient, the client
// of the cloud research service (login and token refresh, the table of remote
// operations, their requests and replies), and the module-wide client zv_api.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "cloud/data_unpickler.hpp"
#include "support/c_function.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

// The module whose globals the client reads at each call, as a Python
// function reads its globals (pybind11 runs a module body once per
// interpreter and keeps the module, so it is held for the life of the
// process).
PyObject *client_module = nullptr;
// The default of _headers: one empty dict, made with the class and only read.
PyObject *shared_headers = nullptr;

py::object global(const char *name) { return py::reinterpret_borrow<py::object>(client_module).attr(name); }

struct Operation {
    const char *name;
    const char *path;
    int timeout;  // seconds
};

constexpr int kDefaultTimeout = 10;

constexpr Operation kOperations[] = {
    {"api_usage", "api/sdk_api_usage", kDefaultTimeout},
    {"instruments", "api/sdk_instruments", kDefaultTimeout},
    {"trading_dates", "api/sdk_trading_dates", kDefaultTimeout},
    {"extra_hdf_store", "api/sdk_extra_hdf_store", kDefaultTimeout},
    {"arsenal_request", "api/sdk_arsenal_request", kDefaultTimeout},
    {"data_array", "api/sdk_data_array", kDefaultTimeout},
    {"all_api", "api/sdk_all_api", 30},
    {"run_api", "api/sdk_run_api", 30},
    {"trade_api", "api/sdk_trade_api", 30},
    {"upload_file", "api/sdk_upload_file", 30},
    {"download_file", "api/sdk_download_file", 30},
    {"get_fundamentals", "api/sdk_get_fundamentals", 60},
};

// Each entry holds the keywords its operation's bound call passes to
// _request; "_timeout" only where it differs from _request's default.
py::dict request_methods() {
    py::dict table;
    for (const Operation &op : kOperations) {
        py::dict entry;
        entry["_method"] = "POST";
        entry["_path"] = op.path;
        if (op.timeout != kDefaultTimeout) entry["_timeout"] = op.timeout;
        table[op.name] = entry;
    }
    return table;
}

// The class default of base_url: VESMIRA_URL whenever it is set, even empty.
py::object default_base_url() {
    py::object environ = global("os").attr("environ");
    if (contains(environ, py::str("VESMIRA_URL"))) return environ[py::str("VESMIRA_URL")];
    return global("setting").attr("CLOUD_BASE_URL");
}

// `left == right`, taken by its truth, as an `if` takes it.
bool equals(py::handle left, py::handle right) {
    PyObject *result = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

// Runs body(file) and closes the file on every way out, as a `with` block.
template <class Body>
void with_file(py::object file, Body &&body) {
    try {
        body(file);
    } catch (py::error_already_set &err) {
        while_handling(err, [&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
}

py::object open_text(py::handle path, const char *mode) {
    return py::module_::import("builtins").attr("open")(path, mode);
}

py::object read_text(py::handle path) {
    py::object text;
    with_file(open_text(path, "r"), [&](py::handle file) { text = file.attr("read")(); });
    return text;
}

void write_text(py::handle path, py::handle text) {
    with_file(open_text(path, "w"), [&](py::handle file) { file.attr("write")(text); });
}

// Writes the token file whole or not at all: the token goes to a new file
// (mode 0600) in the same folder, reaches the disk, and then takes the old
// file's place, so the file is owner-only whatever it was before, and a
// failed write leaves the last good token in place.
void replace_token_file(py::handle path, py::handle token) {
    py::object os = global("os");
    py::object folder = os.attr("path").attr("dirname")(path);
    py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("prefix") = ".auth-",
                                                                     py::arg("dir") = folder);
    py::object fd = made[0], temporary = made[1];
    try {
        with_file(os.attr("fdopen")(fd, "w"), [&](py::handle file) {
            file.attr("write")(token);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        });
        os.attr("replace")(temporary, path);
    } catch (...) {
        try {
            os.attr("remove")(temporary);
        } catch (py::error_already_set &cleanup) {
            if (!cleanup.matches(PyExc_OSError)) throw;
        }
        throw;
    }
}

// The notice of an accepted login or refresh reply, written unless it is
// absent or null.
void keep_notice(py::handle self, py::handle data) {
    py::object notice = data.attr("get")("notice");
    if (!notice.is_none()) write_text(self.attr("_notice_file"), notice);
}

// One exchange with the login endpoint: a JSON POST of the passport and the
// action, with no header or time-out of the client's own; the decoded reply.
py::object login_exchange(py::handle self, py::handle passport, const char *action) {
    py::dict body;
    body["passport"] = passport;
    body["action"] = action;
    py::object url = self.attr("_compose_url")("login");
    return global("requests").attr("post")(url, py::arg("json") = body).attr("json")();
}

// reply[key], a missing key raising KeyError as a dict does.
py::object field(py::handle reply, const char *key) { return subscript(reply, py::str(key)); }

bool accepted(py::handle reply) { return equals(field(field(reply, "meta"), "code"), py::int_(200)); }

[[noreturn]] void raise_api_exception(py::handle argument) {
    raise_exception(global("APIException")(argument));
}

py::object login(py::handle self, py::handle username, py::handle password) {
    py::object pickled = global("pickle").attr("dumps")(py::make_tuple(username, password));
    py::object passport = global("base64").attr("b64encode")(pickled).attr("decode")();
    py::object reply = login_exchange(self, passport, "login");
    if (accepted(reply)) {
        py::object data = field(reply, "data");
        self.attr("_refresh_token") = field(data, "token");
        replace_token_file(self.attr("_token_file"), self.attr("_refresh_token"));
        keep_notice(self, data);
        return py::bool_(true);
    }
    py::object data = field(reply, "data");
    raise_api_exception(truthy(data) ? data : field(field(reply, "meta"), "message"));
}

// A C-level method, so a wrong call is refused by a message that names no
// argument's value (the password among them).
PyObject *login_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"username", "password", nullptr};
    PyObject *username = nullptr, *password = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:login", const_cast<char **>(keywords), &username, &password))
        return nullptr;
    return c_function_body([&] { return login(self, username, password); });
}

PyMethodDef login_def = {"login", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(login_entry)),
                         METH_VARARGS | METH_KEYWORDS, "login($self, /, username, password)\n--\n\n"};

void bind_login(py::object cls) {
    def_init(
        cls,
        [](py::object self, py::object encoding, py::object base_url) {
            py::object os = global("os");
            self.attr("encoding") = encoding;
            self.attr("base_url") = truthy(base_url) ? base_url : self.attr("base_url");
            self.attr("_token_file") = os.attr("path").attr("join")(global("setting").attr("ROOT_PATH"), "auth");
            py::object token_file = self.attr("_token_file");
            self.attr("_refresh_token") =
                truthy(os.attr("path").attr("exists")(token_file)) ? read_text(token_file) : py::none();
            self.attr("_notice_file") = os.attr("path").attr("join")(global("setting").attr("ROOT_PATH"), "notice");
        },
        py::arg("encoding") = "utf-8", py::arg("base_url") = py::none());

    // One cache entry for the whole process, keyed by the client: a refresh
    // at most every 7200 seconds for the client used last.
    py::cpp_function get_token(
        [](py::object self) -> py::object {
            if (self.attr("_refresh_token").is_none()) raise_api_exception(py::str("账号未登录, 请先登录!"));
            py::object reply = login_exchange(self, self.attr("_refresh_token"), "refresh");
            if (!accepted(reply)) raise_api_exception(py::str("账号认证失败, 请重新登录!"));
            py::object data = field(reply, "data");
            self.attr("_refresh_token") = field(data, "token");
            keep_notice(self, data);
            return self.attr("_refresh_token");
        },
        py::name("_get_token"), py::arg("self"));
    py::setattr(cls, "_get_token",
                decorate(get_token, {global("ttl_cache")(py::arg("maxsize") = 1, py::arg("ttl") = 7200)}));

    def_method_function(cls, "login", &login_def);

    def_method(cls, "logout", [](py::object self) -> py::object {
        py::object os = global("os");
        py::object token_file = self.attr("_token_file");
        if (!truthy(os.attr("path").attr("exists")(token_file))) return py::bool_(false);
        os.attr("remove")(token_file);
        return py::none();
    });

    def_method(
        cls, "_compose_url",
        [](py::object self, py::object path) -> py::object { return py::object(self.attr("base_url")) + path; },
        py::arg("path"));
}

// ------------------------------------------------------------- _request

constexpr const char *kRequestParameters[] = {"_method", "_path", "_headers", "_timeout", "_timeout_retry"};
constexpr Py_ssize_t kParameterCount = std::size(kRequestParameters);

struct RequestArguments {
    std::array<py::object, kParameterCount> parameters;
    py::dict operation;  // the remote operation's arguments, in the caller's order
};

[[noreturn]] void raise_type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, ("APIClient._request() " + message).c_str());
    throw py::error_already_set();
}

bool is_name(py::handle keyword, const char *name) {
    return PyUnicode_Check(keyword.ptr()) && PyUnicode_CompareWithASCIIString(keyword.ptr(), name) == 0;
}

// The index of the parameter a keyword names, -1 for one of the remote
// operation's arguments.
Py_ssize_t parameter_index(py::handle keyword) {
    for (Py_ssize_t i = 0; i < kParameterCount; ++i)
        if (is_name(keyword, kRequestParameters[i])) return i;
    return -1;
}

// Binds the arguments as the interpreter binds those of
// _request(self, _method="POST", _path="", _headers={}, _timeout=10,
//          _timeout_retry=1, **kwargs).
RequestArguments bind_request_arguments(PyObject *args, PyObject *kwargs) {
    RequestArguments bound{{py::str("POST"), py::str(""), py::reinterpret_borrow<py::object>(shared_headers),
                            py::int_(kDefaultTimeout), py::int_(1)},
                           py::dict()};
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < std::min(given, kParameterCount); ++i)
        bound.parameters[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (kwargs) {
        // A list of the items, so no code run by a key's hash can change
        // what is being walked.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(kwargs));
        if (!items) throw py::error_already_set();
        for (py::handle item : items) {
            py::object keyword = item[py::int_(0)], value = item[py::int_(1)];
            Py_ssize_t index = parameter_index(keyword);
            if (is_name(keyword, "self")) raise_type_error("got multiple values for argument 'self'");
            if (index < 0) {
                bound.operation[keyword] = value;
            } else if (index < given) {
                raise_type_error("got multiple values for argument '" + std::string(kRequestParameters[index]) + "'");
            } else {
                bound.parameters[index] = value;
            }
        }
    }
    if (given > kParameterCount)
        raise_type_error("takes from 1 to " + std::to_string(kParameterCount + 1) +
                         " positional arguments but " + std::to_string(given + 1) + " were given");
    return bound;
}

py::object send_request(py::handle self, RequestArguments arguments) {
    auto &[method, path, extra_headers, timeout, timeout_retry] = arguments.parameters;
    py::object url = self.attr("_compose_url")(path);
    py::dict headers;
    headers["serialize-type"] = "0";
    headers["x-consumer-sdk-version"] = global("__version__");
    headers["Authorization"] = py::str("Bearer {}").format(self.attr("_get_token")());
    headers.attr("update")(extra_headers);
    py::object body = global("pickle").attr("dumps")(arguments.operation);

    auto attempt = [&]() -> py::object {
        py::object response =
            global("requests").attr("request")(method.attr("upper")(), url, py::arg("headers") = headers,
                                               py::arg("timeout") = timeout, py::arg("data") = body);
        return self.attr("_handle_response")(response);
    };
    // Only a read time-out is sent again, at once, with the same headers and
    // body; the last attempt's errors reach the caller.
    while (timeout_retry > py::int_(0)) {
        try {
            return attempt();
        } catch (py::error_already_set &err) {
            if (!err.matches(global("requests").attr("exceptions").attr("ReadTimeout"))) throw;
            timeout_retry = timeout_retry - py::int_(1);
        }
    }
    return attempt();
}

PyObject *request(PyObject *self, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] { return send_request(self, bind_request_arguments(args, kwargs)); });
}

// METH_KEYWORDS entries are stored as PyCFunction; the cast goes through
// void (*)() as the C API's own macro does.
PyMethodDef request_def = {
    "_request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(request)), METH_VARARGS | METH_KEYWORDS,
    "_request($self, _method='POST', _path='', _headers={}, _timeout=10, _timeout_retry=1, **kwargs)\n--\n\n"};

// ------------------------------------------------------------- dispatch

// __getattr__(self, func): any missing attribute names a remote operation, a
// new partial of the bound _request over a copy of the table's entry.
py::object dispatch(py::handle self, py::handle func) {
    try {
        py::object entry = subscript(self.attr("request_methods"), func);
        py::object keywords = py::reinterpret_steal<py::object>(
            PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), entry.ptr()));
        if (!keywords) throw py::error_already_set();
        py::tuple bound_request = py::make_tuple(self.attr("_request"));
        PyObject *operation = PyObject_Call(global("partial").ptr(), bound_request.ptr(), keywords.ptr());
        if (!operation) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(operation);
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_KeyError)) throw;
        return while_handling(err, [&]() -> py::object {
            raise_api_exception(percent_format("该方法(%s)暂不支持.", func));
        });
    }
}

PyObject *dispatch_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"func", nullptr};
    PyObject *func = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__getattr__", const_cast<char **>(keywords), &func))
        return nullptr;
    return c_function_body([&] { return dispatch(self, func); });
}

PyMethodDef dispatch_def = {"__getattr__",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_entry)),
                            METH_VARARGS | METH_KEYWORDS, "__getattr__($self, /, func)\n--\n\n"};

void bind_requests(py::module_ &m, py::object cls) {
    cloud::DataUnpickler reader(m);

    def_method(
        cls, "_handle_response",
        [reader](py::object self, py::object response) -> py::object {
            if (equals(response.attr("status_code"), py::int_(200))) {
                py::object compressed = reader.load(response.attr("content"));
                // what the payload and its uses may cost grows with it as it
                // was sent: the bytes zlib reads, of whatever buffer holds them
                Py_buffer view;
                if (PyObject_GetBuffer(compressed.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
                const auto sent = static_cast<std::size_t>(view.len);
                PyBuffer_Release(&view);
                py::object payload = reader.inflate(compressed, sent);
                reader.expect_unpacked_within(payload, sent);
                // Not one MessagePack value: the payload is a pickle.
                py::dict options;
                options["raw"] = false;
                return call_except(global("msgpack").attr("unpackb"), py::make_tuple(payload), options,
                                   [&](const py::error_already_set &) { return reader.load(payload, sent); });
            }
            raise_api_exception(response.attr("content").attr("decode")(self.attr("encoding")));
        },
        py::arg("response"));

    def_method_function(cls, "_request", &request_def);

    def_method_function(cls, "__getattr__", &dispatch_def);
}

py::object make_client_class(py::module_ &m) {
    shared_headers = py::dict().release().ptr();
    py::dict ns;
    ns["base_url"] = default_base_url();
    ns["request_methods"] = request_methods();
    py::object cls = make_class(m, "APIClient", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    bind_login(cls);
    bind_requests(m, cls);
    return cls;
}

}  // namespace

VESMIRA_MODULE(cloud_rpc, m) {
    client_module = m.inc_ref().ptr();
    py::options options;
    options.disable_function_signatures();

    import_module_as(m, "os", "os");
    import_module_as(m, "zlib", "zlib");
    import_module_as(m, "base64", "base64");
    import_module_as(m, "pickle", "pickle");
    import_module_as(m, "msgpack", "msgpack");
    import_module_as(m, "requests", "requests");
    import_name(m, "partial", "functools");
    import_name(m, "ttl_cache", "cachetools.func");
    import_name(m, "__version__", "vesmira");
    import_name(m, "setting", "vesmira.mod.korvane");
    import_name(m, "APIException", "vesmira.utils.exception");

    m.attr("APIClient") = make_client_class(m);
    m.attr("zv_api") = m.attr("APIClient")();
}
