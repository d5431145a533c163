#include "host/masking.hpp"
#include "host/secret_finder.hpp"

#include <algorithm>
#include <vector>

namespace vx {

namespace {

// The value of a header whose name says nothing is a secret from this length
// on: no key or token is shorter, and page numbers and versions are.
constexpr Py_ssize_t PLAIN_SECRET = 8;

// What names (of a header or a query key) tell: a credential's, or a
// standard header's that carries none.
struct Names {
    // Authorization and Proxy-Authorization hold "auth"; Cookie names none of the words.
    py::str cookie{"cookie"};
    std::vector<py::str> credential_words{py::str("token"),    py::str("key"),  py::str("secret"),
                                          py::str("password"), py::str("auth"), py::str("session"),
                                          py::str("signature")};
    py::object open = builtin("frozenset")(py::make_tuple(
        "accept", "accept-charset", "accept-encoding", "accept-language", "cache-control", "connection",
        "content-encoding", "content-language", "content-length", "content-type", "date", "dnt", "expect", "host",
        "if-modified-since", "if-none-match", "keep-alive", "origin", "pragma", "range", "te",
        "upgrade-insecure-requests", "user-agent"));

    bool names_credential(py::handle name) const {
        if (!PyUnicode_Check(name.ptr())) return false;
        py::object lower = name.attr("lower")();
        if (lower.equal(cookie)) return true;
        return std::any_of(credential_words.begin(), credential_words.end(),
                           [&](const py::str &word) { return lower.contains(word); });
    }
    bool carries_none(py::handle name) const {
        return PyUnicode_Check(name.ptr()) && open.contains(name.attr("lower")());
    }
};

// A header's name or value as it went on the wire.
py::object as_text(py::handle value) {
    if (PyBytes_Check(value.ptr())) return value.attr("decode")("latin-1");
    return py::reinterpret_borrow<py::object>(value);
}

// What a peer may quote of a header value "<scheme> <credential>" (Bearer,
// Basic, Token, in any case): the credential without its scheme, and for
// Basic its decoded "user:password" and the password; each of `at_least`
// characters or more.
void add_credential(Finder &secrets, py::handle value, Py_ssize_t at_least) {
    py::object found = import("re").attr("fullmatch")(R"(\s*([!#$%&'*+.^_`|~0-9A-Za-z-]+)\s+(\S+)\s*)", value);
    if (found.is_none()) return;
    py::object credential = found.attr("group")(2);
    secrets.add(credential, at_least);
    if (!py::object(found.attr("group")(1).attr("lower")()).equal(py::str("basic"))) return;
    py::object decoded;
    try {
        decoded = import("base64").attr("b64decode")(credential, "validate"_a = true).attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;  // no user:password in it
    }
    py::tuple parts = decoded.attr("partition")(":");
    secrets.add(decoded, at_least);
    secrets.add(parts[2], at_least);
}

// The secrets of a dict of headers: the value of one that names a credential
// and its credential part, whatever their length; of one that names none, the
// same from PLAIN_SECRET characters on; a standard one's never.
void add_headers(Finder &secrets, const Names &names, py::handle headers) {
    if (!PyDict_Check(headers.ptr())) return;
    for (auto item : py::reinterpret_borrow<py::dict>(headers)) {
        py::object name = as_text(item.first), value = as_text(item.second);
        if (!PyUnicode_Check(value.ptr())) continue;
        Py_ssize_t at_least = names.names_credential(name) ? 1 : names.carries_none(name) ? 0 : PLAIN_SECRET;
        if (!at_least || length(value) < at_least) continue;
        secrets.add(value);
        add_credential(secrets, value, at_least);
    }
}

// The query values of `url` under a key that names a credential, as they
// stand and decoded: a key there is quoted with the URL by every error that
// names the address. The query is cut out by hand, since a URL that the
// parser refuses is quoted too.
void add_query_values(Finder &secrets, const Names &names, py::handle url) {
    py::object unquote = import("urllib.parse").attr("unquote_plus");
    py::object query = py::tuple(py::tuple(url.attr("partition")("?"))[2].attr("partition")("#"))[0];
    for (auto piece : query.attr("split")("&")) {
        py::tuple pair = piece.attr("partition")("=");
        if (!truthy(pair[1]) || !names.names_credential(unquote(pair[0]))) continue;
        secrets.add(pair[2]);
        secrets.add(unquote(pair[2]));
    }
}

// The password of `url`'s user-info, as written and decoded, and the Basic
// credential that requests sends for the user-info, which a peer may echo.
void add_password(Finder &secrets, py::handle url) {
    py::object found = import("re").attr("match")(R"((?:[A-Za-z][A-Za-z0-9+.-]*:)?//([^/?#]*))", url);
    if (found.is_none()) return;
    py::tuple userinfo = found.attr("group")(1).attr("rpartition")("@");
    py::tuple pair = userinfo[0].attr("partition")(":");
    if (!truthy(userinfo[1]) || !truthy(pair[1])) return;
    py::object unquote = import("urllib.parse").attr("unquote");
    py::object user = unquote(pair[0]), password = unquote(pair[2]);
    secrets.add(pair[2]);
    secrets.add(password);
    py::object raw;
    try {
        raw = py::str("{}:{}").format(user, password).attr("encode")("latin-1");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return;  // requests refuses to send it
    }
    secrets.add(import("base64").attr("b64encode")(raw).attr("decode")("ascii"));
}

// The forms in which an error may print `url`: as written, as requests sends
// it (re-quoted: a space as %20, a lone % as %25, escapes in upper case) and
// as urllib3 normalises that for the request line; one requests refuses, as written.
std::vector<py::object> printed_forms(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return {};
    py::module_ requests = import("requests");
    try {
        py::object sent = requests.attr("Request")("GET", url).attr("prepare")().attr("url");
        return {py::reinterpret_borrow<py::object>(url), sent, import("urllib3.util").attr("parse_url")(sent).attr("url")};
    } catch (py::error_already_set &e) {
        if (!e.matches(import("requests.exceptions").attr("RequestException")) && !e.matches(PyExc_ValueError)) throw;
    }
    return {py::reinterpret_borrow<py::object>(url)};
}

// Every secret that an error of the request may quote: those of the request's
// headers and of the configured ones (the token), and of the request's URL
// and of the configured one.
Finder secrets_of(py::handle url, py::handle headers) {
    Finder secrets;
    Names names;
    py::object config = import_from("vexo_data_api.api", "_get_global_var")();
    add_headers(secrets, names, headers);
    add_headers(secrets, names, config.attr("get")("headers"));
    for (py::handle address : {url, py::handle(config.attr("get")("url"))}) {
        for (const py::object &form : printed_forms(address)) {
            add_query_values(secrets, names, form);
            add_password(secrets, form);
        }
    }
    secrets.finish();
    return secrets;
}

// Replaces the secrets by "***" in every text of a value: a decoded JSON
// reply (keys included), or an exception with its arguments, notes and the
// exceptions chained to it, changed in place (a chain may repeat one); `seen`
// starts with the caller's exception, which is not the request's to change.
// What holds none stays the same object.
struct Masker {
    const Finder &secrets;
    std::vector<PyObject *> seen;

    py::object operator()(py::handle value) {
        if (PyUnicode_Check(value.ptr())) {
            py::object masked = secrets.mask(value);
            return masked ? masked : py::reinterpret_borrow<py::object>(value);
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
                py::object was = getattr_or(value, name, py::none());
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

struct Masking::Found {
    Finder secrets;
};

Masking::Masking(py::handle url, py::handle headers)
    : found_(std::make_shared<const Found>(Found{secrets_of(url, headers)})) {}

py::object Masking::operator()(py::handle value) const {
    if (found_->secrets.empty()) return py::reinterpret_borrow<py::object>(value);
    return Masker{found_->secrets, {}}(value);
}

py::object Masking::start(py::handle text, Py_ssize_t chars) const {
    const Finder &secrets = found_->secrets;
    Py_ssize_t end = std::min(length(text), chars);
    // A secret that begins within the first `chars` ends within them and the
    // longest secret: the one the cut falls in is kept whole, to be masked whole.
    py::object scanned = text[slice({}, chars + secrets.longest())];
    Chars scanned_chars(scanned);
    auto hits = secrets.hits(scanned_chars);
    for (auto [at, size] : hits)
        if (at < end && at + size > end) end = at + size;
    return Finder::replaced(scanned_chars, hits, end);
}

void Masking::error(py::handle error, py::handle handled) const {
    if (!found_->secrets.empty()) Masker{found_->secrets, {handled.ptr()}}(error);
}

}  // namespace vx
