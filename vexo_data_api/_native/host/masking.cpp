#include "host/masking.hpp"

#include <algorithm>
#include <vector>

namespace vx {

namespace {

// Secrets shorter than this are masked only where they stand alone: so short
// a text turns up inside unrelated words, numbers and addresses.
constexpr Py_ssize_t SHORT_SECRET = 6;

// What a peer may quote of a header value "<scheme> <credential>" (Bearer,
// Basic, Token, in any case): the credential without its scheme, and for
// Basic its decoded "user:password" and the password.
void add_credential(py::list &secrets, py::handle value) {
    py::object found = import("re").attr("fullmatch")(R"(\s*([!#$%&'*+.^_`|~0-9A-Za-z-]+)\s+(\S+)\s*)", value);
    if (found.is_none()) return;
    py::object credential = found.attr("group")(2);
    secrets.append(credential);
    if (!py::object(found.attr("group")(1).attr("lower")()).equal(py::str("basic"))) return;
    py::object decoded;
    try {
        decoded = import("base64").attr("b64decode")(credential, "validate"_a = true).attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;  // no user:password in it
    }
    py::tuple parts = decoded.attr("partition")(":");
    secrets.append(decoded);
    secrets.append(parts[2]);
}

// The query values of `url`, as written and decoded: a key there is quoted
// with the URL by every error that names the address. The query is cut out by
// hand, since a URL that the parser refuses is quoted too.
void add_query_values(py::list &secrets, py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return;
    py::object query = py::tuple(py::tuple(url.attr("partition")("?"))[2].attr("partition")("#"))[0];
    py::object unquote = import("urllib.parse").attr("unquote_plus");
    for (auto piece : query.attr("split")("&")) {
        py::tuple pair = piece.attr("partition")("=");
        if (!truthy(pair[1])) continue;  // a bare name
        secrets.append(pair[2]);
        secrets.append(unquote(pair[2]));
    }
}

// One pattern for every secret that an error of the request may quote: the
// values of the request's headers and of the configured ones (the token),
// their credential parts, and the query values of the request's URL and of
// the configured one. None when there is none.
py::object secrets_pattern(py::handle url, py::handle headers) {
    py::list secrets;
    py::object config = import_from("vexo_data_api.api", "_get_global_var")();
    for (py::handle source : {headers, py::handle(config.attr("get")("headers"))}) {
        if (!PyDict_Check(source.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(source)) {
            py::object v = py::reinterpret_borrow<py::object>(item.second);
            if (PyBytes_Check(v.ptr())) v = v.attr("decode")("latin-1");  // as it went on the wire
            if (!PyUnicode_Check(v.ptr())) continue;
            secrets.append(v);
            add_credential(secrets, v);
        }
    }
    add_query_values(secrets, url);
    add_query_values(secrets, config.attr("get")("url"));
    // Longest first, so that a whole value is masked as one.
    py::object kept = builtin("sorted")(builtin("dict").attr("fromkeys")(secrets), "key"_a = builtin("len"),
                                        "reverse"_a = true);
    py::module_ re = import("re");
    py::list parts;
    for (auto secret : kept) {
        Py_ssize_t n = length(secret);
        py::object escaped = re.attr("escape")(secret);
        if (n >= SHORT_SECRET) parts.append(escaped);
        else if (n > 0) parts.append(py::str("(?<![A-Za-z0-9_.~+/-]){}(?![A-Za-z0-9_.~+/-])").format(escaped));
    }
    if (!length(parts)) return py::none();
    return re.attr("compile")(py::str("|").attr("join")(parts));
}

// Replaces what `pattern` finds by "***" in every text of a value: a decoded
// JSON reply (keys included), or an exception with its arguments, notes and
// the exceptions chained to it, changed in place (a chain may repeat one);
// `seen` starts with the caller's exception, which is not the request's to
// change. What holds none stays the same object.
struct Masker {
    py::object pattern;
    std::vector<PyObject *> seen;

    py::object operator()(py::handle value) {
        if (PyUnicode_Check(value.ptr())) {
            py::tuple done = pattern.attr("subn")("***", value);
            return truthy(done[1]) ? py::object(done[0]) : py::reinterpret_borrow<py::object>(value);
        }
        if (PyDict_Check(value.ptr())) {
            py::dict out;
            bool changed = false;
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                py::object key = (*this)(item.first), v = (*this)(item.second);
                changed = changed || !key.is(item.first) || !v.is(item.second);
                out[key] = v;
            }
            return changed ? std::move(out) : py::reinterpret_borrow<py::object>(value);
        }
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            py::list out;
            bool changed = false;
            for (auto item : value) {
                py::object v = (*this)(item);
                changed = changed || !v.is(item);
                out.append(v);
            }
            if (!changed) return py::reinterpret_borrow<py::object>(value);
            return PyTuple_Check(value.ptr()) ? py::object(py::tuple(out)) : py::object(out);
        }
        if (PyExceptionInstance_Check(value.ptr()) && std::find(seen.begin(), seen.end(), value.ptr()) == seen.end()) {
            seen.push_back(value.ptr());
            for (const char *name : {"args", "__notes__"}) {
                py::object was = py::getattr(value, name, py::none());
                py::object now = (*this)(was);
                if (!now.is(was)) py::setattr(value, name, now);
            }
            py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(value.ptr()));
            py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(value.ptr()));
            for (const py::object &link : {cause, context})
                if (link) (*this)(link);
        }
        return py::reinterpret_borrow<py::object>(value);
    }
};

}  // namespace

void mask_secrets(py::handle error, py::handle url, py::handle headers, py::handle handled) {
    py::object pattern = secrets_pattern(url, headers);
    if (!pattern.is_none()) Masker{pattern, {handled.ptr()}}(error);
}

}  // namespace vx
