#include "host/masking.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx {

namespace {

// Secrets shorter than this are masked only where they stand alone: so short
// a text turns up inside unrelated words, numbers and addresses.
constexpr Py_ssize_t SHORT_SECRET = 6;

// The value of a header whose name says nothing is a secret from this length
// on: no key or token is shorter, and page numbers and versions are.
constexpr Py_ssize_t PLAIN_SECRET = 8;

// The code points of a str, read in place.
struct Chars {
    int kind;
    const void *data;
    Py_ssize_t size;

    explicit Chars(py::handle text) {
        size = PyUnicode_GetLength(text.ptr());  // makes a legacy string ready first, before 3.12
        if (size < 0) throw py::error_already_set();
        kind = PyUnicode_KIND(text.ptr());
        data = PyUnicode_DATA(text.ptr());
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// Whether text[start, end) stands alone: no letter, digit or one of _.~+/-
// (ASCII) right before or after it.
bool stands_alone(const Chars &text, Py_ssize_t start, Py_ssize_t end) {
    auto part_of_word = [](Py_UCS4 c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '~' || c == '+' || c == '/' || c == '-';
    };
    return (start == 0 || !part_of_word(text[start - 1])) && (end == text.size || !part_of_word(text[end]));
}

// Every secret, found in a text in one pass whatever their number (a trie of
// them with failure links, Aho-Corasick): masking costs the text's length.
class Finder {
    struct Node {
        Py_UCS4 symbol;     // on the edge into this node
        Py_ssize_t depth;   // the length of the text that leads here
        bool ends = false;  // a secret ends here
        int fail = 0;       // the node of the longest proper suffix
        int out = -1;       // the deepest node of a secret ending here: this one or a suffix's
    };
    std::vector<Node> nodes{Node{0, 0}};
    std::vector<std::vector<int>> children{{}};
    std::unordered_map<std::uint64_t, int> edges;
    std::array<int, 128> from_root{};  // the edges out of the root for ASCII, where a scan spends most steps

    static std::uint64_t edge(int node, Py_UCS4 c) { return (static_cast<std::uint64_t>(node) << 32) | c; }

    int step(int node, Py_UCS4 c) const {
        for (;;) {
            if (node == 0 && c < from_root.size()) return from_root[c];  // 0: none
            auto found = edges.find(edge(node, c));
            if (found != edges.end()) return found->second;
            if (node == 0) return 0;
            node = nodes[node].fail;
        }
    }

public:
    bool empty() const { return nodes.size() == 1; }

    // Takes `text` as a secret if it is a str of `at_least` characters or more.
    void add(py::handle text, Py_ssize_t at_least = 1) {
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) < std::max<Py_ssize_t>(at_least, 1))
            return;
        Chars chars(text);
        int node = 0;
        for (Py_ssize_t i = 0; i < chars.size; ++i) {
            auto [at, added] = edges.try_emplace(edge(node, chars[i]), static_cast<int>(nodes.size()));
            if (added) {
                if (node == 0 && chars[i] < from_root.size()) from_root[chars[i]] = at->second;
                nodes.push_back(Node{chars[i], nodes[node].depth + 1});
                children[node].push_back(at->second);
                children.emplace_back();
            }
            node = at->second;
        }
        nodes[node].ends = true;
    }

    // Sets the failure links, breadth first, once every secret is in.
    void finish() {
        std::vector<int> queue{0};
        for (std::size_t next = 0; next < queue.size(); ++next) {
            int parent = queue[next];
            for (int child : children[parent]) {
                Node &node = nodes[child];
                node.fail = parent == 0 ? 0 : step(nodes[parent].fail, node.symbol);
                node.out = node.ends ? child : nodes[node.fail].out;
                queue.push_back(child);
            }
        }
    }

    // `text` with "***" in place of each secret it holds: at each place the
    // longest one found there, the scan going on after it; a short one only
    // where it stands alone. Null when it holds none.
    py::object mask(py::handle text) const {
        Chars chars(text);
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> found;  // (start, length)
        int node = 0;
        for (Py_ssize_t i = 0; i < chars.size; ++i) {
            node = step(node, chars[i]);
            for (int hit = nodes[node].out; hit != -1; hit = nodes[nodes[hit].fail].out) {
                Py_ssize_t size = nodes[hit].depth, start = i + 1 - size;
                if (size >= SHORT_SECRET || stands_alone(chars, start, i + 1)) found.emplace_back(start, size);
            }
        }
        if (found.empty()) return {};
        std::sort(found.begin(), found.end(), [](auto a, auto b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<Py_UCS4> out;
        out.reserve(static_cast<std::size_t>(chars.size));
        Py_ssize_t at = 0;
        for (auto [start, size] : found) {
            if (start < at) continue;  // inside one masked already, or a shorter one at its place
            for (; at < start; ++at) out.push_back(chars[at]);
            out.insert(out.end(), {'*', '*', '*'});
            at = start + size;
        }
        for (; at < chars.size; ++at) out.push_back(chars[at]);
        return steal_or_throw(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    }
};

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

// The query values of `url` under a key that names a credential, as written
// and decoded: a key there is quoted with the URL by every error that names
// the address. The query is cut out by hand, since a URL that the parser
// refuses is quoted too.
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
        if (!PyUnicode_Check(address.ptr())) continue;
        add_query_values(secrets, names, address);
        add_password(secrets, address);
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

void mask_secrets(py::handle error, py::handle url, py::handle headers, py::handle handled) {
    Finder secrets = secrets_of(url, headers);
    if (!secrets.empty()) Masker{secrets, {handled.ptr()}}(error);
}

}  // namespace vx
