#include "host/platform.hpp"
#include "host/masking.hpp"
#include "host/seconds.hpp"
#include "host/watchdog.hpp"
#include "seams/requests.hpp"
#include "seams/urllib3.hpp"

#include <optional>

namespace vx {

namespace {

// (scheme, host, port) of an address, the port filled in from the scheme.
py::tuple origin_of(py::handle urlsplit, py::handle url) {
    py::object parts = urlsplit(url);
    py::object scheme = parts.attr("scheme").attr("lower")();
    py::object port = parts.attr("port");
    if (port.is_none()) {
        if (scheme.equal(py::str("http"))) port = py::int_(80);
        if (scheme.equal(py::str("https"))) port = py::int_(443);
    }
    return py::make_tuple(scheme, parts.attr("hostname"), port);
}

// What MAX_REPLY_BYTES reads: a whole number of bytes, 0 or more (an int or
// anything with __index__, not a bool); None or more than 2**64 - 1: none.
const char *const MAX_REPLY_BYTES_TAKES =
    "vexo_data_api.util.MAX_REPLY_BYTES must be a whole number of bytes, 0 or more, or None (no limit)";
using Limit = std::optional<unsigned long long>;

// A reply's body is read in chunks of this size, decompressed: about the most
// it passes the limit by before the read stops. (urllib3 before 2.6 expands
// this many compressed bytes at once: up to about 1,000 times as much.)
constexpr int CHUNK = 64 * 1024;

// The body of a streamed `reply`, decompressed and counted while it is read:
// past `limit` bytes the reply is closed and Exception(text) raised, and
// nothing more is read. Read within the limit, the body is left where requests
// keeps it, so that `text` decodes it as requests decides.
void read_body(py::handle reply, Limit limit) {
    py::object buffer = import("io").attr("BytesIO")();  // its value is taken without a copy
    py::object write = buffer.attr("write");
    unsigned long long size = 0;
    for (auto chunk : reply.attr("iter_content")(CHUNK)) {
        size += static_cast<unsigned long long>(length(chunk));
        if (limit && size > *limit) {
            reply.attr("close")();
            raise_plain(py::str("the reply exceeds the limit of {} bytes set by vexo_data_api.util.MAX_REPLY_BYTES")
                            .format(*limit));
        }
        write(chunk);
    }
    seams::requests::keep_content(reply, buffer.attr("getvalue")());
}

// Response hook: the configured headers go to the request's own origin only,
// so a redirect to any other origin is refused instead of followed. Nor is a
// request with a body resent without it: requests follows a 301 or 302 of one
// as a GET, so those are refused too (a 303 asks for that GET; a 307 or 308
// keeps the method and the body). A redirect that is followed has its body
// read within `limit` first: requests reads it whole.
py::object same_origin_redirects(py::object url, Limit limit) {
    py::module_ parse = import("urllib.parse");
    py::object urlsplit = parse.attr("urlsplit"), urljoin = parse.attr("urljoin");
    py::tuple origin = origin_of(urlsplit, url);
    return py::cpp_function(
        [urlsplit, urljoin, origin, limit](py::object reply, py::args, py::kwargs) {
            if (!truthy(reply.attr("is_redirect"))) return;
            py::object target = urljoin(reply.attr("url"), reply.attr("headers")["location"]);
            py::tuple to = origin_of(urlsplit, target);
            py::object status = reply.attr("status_code");
            const bool drops_body = (status.equal(py::int_(301)) || status.equal(py::int_(302))) &&
                                    !py::object(reply.attr("request").attr("body")).is_none();
            if (to.equal(origin) && !drops_body) return read_body(reply, limit);
            reply.attr("close")();
            if (!to.equal(origin))
                raise_plain(py::str("refused a redirect to another origin: {}://{}:{}").format(to[0], to[1], to[2]));
            raise_plain(py::str("refused a {} redirect of a request with a body, which would be resent without "
                                "it: {}").format(status, target));
        },
        py::name("same_origin_redirects"));
}

// Appends every connection that `session` opens, directly or through a
// proxy, to `opened`, so that the request closes them all whatever its
// outcome (the library closes pooled connections only when it collects their
// pool), and with a deadline makes each hand its socket to `watch` when it
// connects. (A connection drops its own reference to the socket when the
// reply is the last on it, so the socket is taken at connect time.)
void track_connections(py::object session, py::list opened, watchdog::Handle watch) {
    for (auto adapter : session.attr("adapters").attr("values")()) {
        auto made = [opened, watch](py::object conn) mutable {
            opened.append(conn);
            if (watch) seams::urllib3::on_connect(conn, [watch](int fd) { watchdog::keep(watch, fd); });
        };
        seams::urllib3::on_new_connection(seams::requests::pool_manager(adapter), made);
        seams::requests::on_proxy_manager(py::reinterpret_borrow<py::object>(adapter),
                                          [made](py::object manager) { seams::urllib3::on_new_connection(manager, made); });
    }
}

// What the settings take (the rule of host/seconds.hpp).
const SecondsRule TIMEOUT_RULE{
    "vexo_data_api.util.TIMEOUT must be a number of seconds above 0 or None (no time-out), or a (connect, read) "
    "pair of these",
    true, true};
const SecondsRule DEADLINE_RULE{"vexo_data_api.util.DEADLINE must be a number of seconds or None (no deadline)",
                                true, false};

// The text of requests' Timeout raised at the deadline.
py::str deadline_text(py::handle deadline) {
    return py::str("no complete reply within the deadline of {} s").format(deadline);
}

// TIMEOUT as requests takes it: None, seconds, or a (connect, read) tuple.
py::object timeout_of(py::handle setting) {
    auto one = [setting](py::handle value) { return seconds_arg(seconds_of(value, TIMEOUT_RULE, setting)); };
    if (!PyTuple_Check(setting.ptr())) return one(setting);
    if (PyTuple_GET_SIZE(setting.ptr()) != 2)
        refuse_setting(PyExc_ValueError, TIMEOUT_RULE.takes, setting);
    return py::make_tuple(one(PyTuple_GET_ITEM(setting.ptr(), 0)), one(PyTuple_GET_ITEM(setting.ptr(), 1)));
}

// MAX_REPLY_BYTES as a count of bytes; nullopt for none.
Limit limit_of(py::handle setting) {
    if (setting.is_none()) return std::nullopt;
    if (PyBool_Check(setting.ptr()) || !PyIndex_Check(setting.ptr()))
        refuse_setting(PyExc_TypeError, MAX_REPLY_BYTES_TAKES, setting);
    py::object bytes = steal_or_throw(PyNumber_Index(setting.ptr()));
    if (bytes < py::int_(0)) refuse_setting(PyExc_ValueError, MAX_REPLY_BYTES_TAKES, setting);
    unsigned long long limit = PyLong_AsUnsignedLongLong(bytes.ptr());
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) rethrow();
        PyErr_Clear();  // more than any reply can hold
        return std::nullopt;
    }
    return limit;
}

// A reply with a status other than 200 has only this much of its body read,
// once decompressed, for the note on its error; the note shows at most
// NOTED_CHARS characters of a body.
constexpr int START_BYTES = 1024;
constexpr Py_ssize_t NOTED_CHARS = 200;

// The start of a reply that failed by its status, read as a body within the
// time-out and the deadline and decoded as requests decides; a reply that
// breaks off before it gives none, the status remaining the error.
py::object body_start(py::handle reply, py::handle exceptions) {
    try {
        for (auto chunk : reply.attr("iter_content")(START_BYTES)) {
            seams::requests::keep_content(reply, chunk);
            return reply.attr("text");
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(exceptions.attr("RequestException"))) throw;
    }
    return py::none();
}

// Whether `e` is a failure of the request itself: requests' errors (Timeout
// at the deadline too), Exception(status), Exception(reply) and the package's
// own refusals, and a reply that is no JSON. Requests' refusals of a URL
// before anything is sent (MissingSchema, InvalidURL: ValueErrors too) quote
// the URL themselves.
bool failed_request(const py::error_already_set &e, py::handle json) {
    if (e.matches(json.attr("JSONDecodeError"))) return true;
    return Py_TYPE(e.value().ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_Exception) ||
           (e.matches(import("requests.exceptions").attr("RequestException")) && !e.matches(PyExc_ValueError));
}

// The note that names a failed request: the method and the URL, and the start
// of the reply's body where one came, each masked once (the start before it
// is quoted).
py::str request_note(const Masking &masking, const py::object &post_data, py::handle url, py::handle body) {
    py::object note = masking(py::str("the failed request: {} {}").format(post_data.is_none() ? "GET" : "POST", url));
    if (!PyUnicode_Check(body.ptr()) || !length(body)) return note;
    py::object start = masking.start(body, NOTED_CHARS);
    if (length(body) <= NOTED_CHARS) return py::str("{}\nits reply: {!r}").format(note, start);
    return py::str("{}\nits reply's first {} characters: {!r}").format(note, NOTED_CHARS, start);
}

// The setting that bounds a request that ran out of time, for a note: our own
// deadline's text names the seconds, requests' the time-out's value.
py::object bound_note(const py::error_already_set &e, py::handle exceptions, py::handle timeout, py::handle deadline) {
    if (!e.matches(exceptions.attr("Timeout"))) return py::none();
    if (py::object(e.value().attr("args")).equal(py::make_tuple(deadline_text(deadline))))
        return py::str("the deadline of a whole request is set by vexo_data_api.util.DEADLINE");
    return py::str("the time-out of each connect and each read is set by vexo_data_api.util.TIMEOUT, now {!r}")
        .format(timeout);
}

// Why a request got a bare path: the platform URL is not configured, or the
// caller passed a path where a full URL belongs.
py::str bare_path_note() {
    py::object config = import_from("vexo_data_api.api", "_get_global_var")();
    if (!truthy(config.attr("get")("url")))
        return py::str("the platform URL is not configured: set it with vexo_data_api.api.configure(url=...)");
    return py::str("http takes a full URL (scheme and host), not a path: join the path to the platform URL with "
                   "vexo_data_api.util.urljoin(base, path)");
}

// The request itself, its arguments checked: platform_request without the
// note and the masking of its errors. `text` gets the reply's body, or its
// start, once one came.
py::object exchange(py::handle requests, py::handle json, py::object url, py::object post_data,
                    py::object headers, py::handle timeout, py::handle deadline, py::handle max_bytes,
                    py::object &text) {
    // Submodules through the import system: an import of requests that an
    // exception broke off leaves them unbound to the package imported next.
    py::object exceptions = import("requests.exceptions");
    // A bare path is what joining a path to the empty default platform URL
    // gives: requests' own MissingSchema, before anything is sent, with a note.
    if (truthy(url.attr("startswith")("/")) && !truthy(url.attr("startswith")("//"))) {
        try {
            requests.attr("Request")("GET", url).attr("prepare")();
        } catch (py::error_already_set &e) {
            if (e.matches(exceptions.attr("MissingSchema"))) add_note(e.value(), bare_path_note());
            throw;
        }
    }

    // The time-out bounds each socket read; the deadline bounds the whole
    // exchange, which a peer sending a byte now and then could hold forever;
    // the limit bounds the body, which is streamed to be counted as it comes.
    Limit limit = limit_of(max_bytes);
    py::dict kw("timeout"_a = timeout_of(timeout), "stream"_a = true,
                "hooks"_a = py::dict("response"_a = same_origin_redirects(url, limit)));
    if (truthy(headers)) kw["headers"] = headers;
    if (!post_data.is_none()) kw["json"] = post_data;
    std::optional<double> seconds = seconds_of(deadline, DEADLINE_RULE);
    auto overdue = [&] { raise_with(exceptions.attr("Timeout").ptr(), deadline_text(deadline)); };
    if (seconds && *seconds <= 0) overdue();  // past already: nothing is sent

    py::object session = requests.attr("Session")();
    py::list opened;
    watchdog::Handle watch;
    if (seconds) watch = watchdog::add(*seconds);
    bool expired = false;
    auto finish = [&] {
        expired = watch && watchdog::release(watch);
        for (auto conn : opened) conn.attr("close")();
        session.attr("close")();
    };
    py::object reply;
    // The stream of a reply that failed is closed here, not left to the I/O
    // finaliser, which would drop what its close raises (a signal handler's
    // exception). Not through Response.close, which closes no stream whose
    // body it counts as read, and hands the connection back to its pool.
    auto close_reply = [&] { reply.attr("raw").attr("close")(); };
    try {
        seams::on_failure([&] {
            track_connections(session, opened, watch);
            reply = call_kw(session.attr(post_data.is_none() ? "get" : "post"), py::make_tuple(url), kw);
            if (!length(opened)) seams::urllib3::went_around_new_connection();
            if (watch && !watchdog::connected(watch)) seams::urllib3::went_around_connect();
            // Any other status fails with no more of its body read than its note shows.
            if (py::object(reply.attr("status_code")).equal(py::int_(200)))
                return seams::on_failure([&] { read_body(reply, limit); }, close_reply);
            text = seams::on_failure([&] { return body_start(reply, exceptions); }, close_reply);
            close_reply();
        }, finish);
    } catch (py::error_already_set &e) {
        // A body that stalls gives the time-out that a stall before it gives.
        if (!expired && !seams::requests::read_timed_out(e)) throw;
        while_handling(e, [&] { expired ? overdue() : seams::requests::raise_read_timeout(e); });
    }
    // A cut connection can also look like a reply that ended early.
    finish();
    if (expired) overdue();

    py::object status = reply.attr("status_code");
    const bool ok = status.equal(py::int_(200));
    if (ok) text = reply.attr("text");
    // Let go here, the handlers of signals that came meanwhile run first: what
    // the reply's finalisers run (Python code) would drop what one raises.
    if (PyErr_CheckSignals()) rethrow();
    reply = py::object();
    if (!ok) raise_plain(status);
    py::object body = json.attr("loads")(text);
    if (PyDict_Check(body.ptr()) && body.contains("code") && py::object(body["code"]).equal(py::int_(0)))
        return body["data"];
    raise_plain(body);
}

}  // namespace

py::object platform_request(py::handle requests, py::handle json, py::object url, py::object post_data,
                            py::object headers, py::handle timeout, py::handle deadline, py::handle max_bytes) {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);  // what the error's chain ends in, if anything
    py::object handled = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    check_str(url, "url");
    check_dict(post_data, "post_data", true);
    check_dict(headers, "headers", true);
    py::object text = py::none();
    try {
        return exchange(requests, json, url, post_data, headers, timeout, deadline, max_bytes, text);
    } catch (py::error_already_set &e) {
        // Whoever reports the error prints its text: a reply that echoes the
        // request, or an error that names the address, keeps the secrets out.
        if (!e.matches(PyExc_Exception)) throw;
        py::object bound = bound_note(e, import("requests.exceptions"), timeout, deadline);  // read before masking
        Masking masking(url, headers);
        masking.error(e.value(), handled);
        if (failed_request(e, json)) {
            add_note(e.value(), request_note(masking, post_data, url, text));
            if (!bound.is_none()) add_note(e.value(), bound);
        }
        throw;
    }
}

}  // namespace vx
