/*
 * Holds the helpers that the native modules share: running a module body and turning C++
 * exceptions into the pending Python error, raising errors worded as the interpreter words them,
 * unpacking and keyword calls, and building classes and function objects with readable signatures.
 * platform_request sends a GET, or a POST with a JSON body, through a fresh requests Session. That
 * Session only follows redirects to the first URL's origin, and a watchdog thread shuts its
 * sockets down once the overall deadline passes. The process-wide Watchdog needs its calls in
 * order: add registers a deadline, keep hands it socket duplicates, and release ends the watch and
 * reports whether it expired. Classes made by toolkit_class are built once per process and leaked.
 */
#include "toolkit.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vx {

// Returns 0 on success, or -1 with a Python error set, as a module's exec step expects. Each
// caught C++ exception kind becomes its matching Python error: pybind11's own errors, bad_alloc as
// MemoryError, and any other std::exception as SystemError with its what() text.
int run_module_body(PyObject *module, ModuleBody body) noexcept {
    try {
        // Docstrings are the functions' own texts, without a generated signature line.
        py::options options;
        // py::options is scoped, so generated signature lines are off only for functions defined
        // while body runs; the previous setting returns when `options` is destroyed.
        options.disable_function_signatures();
        body(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return -1;
}

// Works as `from module import name`: the non-empty fromlist makes the import return the named
// module itself, even a dotted submodule, not its top package.
py::object import_from(const char *module, const char *name) {
    py::str attr(name);
    py::object mod = steal_or_throw(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, py::make_tuple(attr).ptr(), 0));
    PyObject *value = PyObject_GetAttr(mod.ptr(), attr.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError is turned into ImportError; any other error of the lookup, for example
    // from a module-level __getattr__, propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // As `from module import name` words it.
    py::object path = py::getattr(mod, "__file__", py::none());
    py::str msg = path.is_none() ? py::str("cannot import name {!r} from {!r} (unknown location)").format(attr, module)
                                 : py::str("cannot import name {!r} from {!r} ({})").format(attr, module, path);
    // The name and path keywords let callers read err.name and err.path, as on an ImportError the
    // interpreter raises itself.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(msg, "name"_a = module, "path"_a = path);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    rethrow();
}

void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    rethrow();
}

// Example: raise_with(ValueError, (1, 2)) raises an error whose args is ((1, 2),), while
// PyErr_SetObject(ValueError, (1, 2)) would give args (1, 2).
void raise_with(PyObject *type, py::handle arg) {
    // One argument whatever its type: a tuple passed to PyErr_SetObject would
    // be spread into several arguments.
    PyObject *inst = PyObject_CallOneArg(type, arg.ptr());
    if (!inst) rethrow();
    PyErr_SetObject(type, inst);
    Py_DECREF(inst);
    rethrow();
}

py::object steal_or_throw(PyObject *p) {
    if (!p) rethrow();
    return py::reinterpret_steal<py::object>(p);
}

bool assertions_enabled() {
    // Read once per process and cached; running with -O or -OO makes optimize nonzero, so this
    // reports assertions as off.
    static const int optimize = import("sys").attr("flags").attr("optimize").cast<int>();
    return optimize == 0;
}

// Runs fn with `caught` as the exception being handled, as inside a Python except block, so any
// error fn raises gets `caught` as its __context__. Restore's destructor puts the previously
// handled exception back on every exit, including when fn throws.
void while_handling(py::error_already_set &caught, const std::function<void()> &fn) {
    py::object value = caught.value();
    // Attaching the caught traceback to the exception object keeps it in the chain that is printed
    // with the later error.
    if (caught.trace()) PyException_SetTraceback(value.ptr(), caught.trace().ptr());
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    struct Restore {
        PyObject *t, *v, *tb;
        ~Restore() { PyErr_SetExcInfo(t, v, tb); }  // steals the saved references
    } restore{old_type, old_value, old_tb};
    // PyErr_SetExcInfo steals all three references, hence the inc_ref on each one passed.
    PyErr_SetExcInfo(py::type::of(value).inc_ref().ptr(), value.inc_ref().ptr(),
                     caught.trace() ? caught.trace().inc_ref().ptr() : nullptr);
    fn();
}

void print_and_raise(py::error_already_set &caught, PyObject *type, const std::string &text) {
    while_handling(caught, [&] {
        // Prints the caught error and its traceback first. The new error of `type` is then raised
        // chained to it.
        py::print(caught.value());
        import("traceback").attr("print_exc")();
        PyErr_SetString(type, text.c_str());
        // Fetch now, while the caught error is still the handled one.
        throw py::error_already_set();
    });
    rethrow();  // unreachable
}

// Only the exact type passes, since Py_TYPE is compared by identity: an instance of a subclass of
// tp is refused, and None only when none_ok is set.
void check_arg(py::handle value, const char *name, PyTypeObject *tp, bool none_ok) {
    PyTypeObject *got = Py_TYPE(value.ptr());
    if (got == tp || (none_ok && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, tp->tp_name, got->tp_name);
    rethrow();
}

// Mirrors `a, b = value` for exactly n items. Example with n = 2: [1] raises "not enough values to
// unpack (expected 2, got 1)"; [1, 2, 3] reads a third item and raises "too many values to unpack
// (expected 2)".
std::vector<py::object> unpack(py::handle value, int n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only the TypeError of a non-iterable is reworded; any other error from __iter__
        // propagates as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        rethrow();
    }
    // `iter` owns the iterator, so it is released on every rethrow below, while `it` stays usable
    // as a borrowed pointer.
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    for (int i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) rethrow();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            rethrow();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        rethrow();
    }
    // A null from PyIter_Next may mean that the iterator's __next__ failed after the n-th item
    // rather than ran out; that error propagates.
    if (PyErr_Occurred()) rethrow();
    return items;
}

// Calls f(*args, **mapping), where None for either means none. The mapping is merged into a fresh
// dict, so f never receives the caller's own mapping object.
py::object call_kw(py::handle f, py::handle args, py::handle mapping) {
    py::dict kw;
    if (!mapping.is_none() && PyDict_Merge(kw.ptr(), mapping.ptr(), 1) < 0) {
        // As the interpreter words it for f(**x) with a non-mapping.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(mapping.ptr())->tp_name);
        }
        rethrow();
    }
    // A tuple is used as it is; any other iterable, such as a list, is converted to a tuple first.
    py::tuple a = args.is_none() ? py::tuple() : py::tuple(py::reinterpret_borrow<py::object>(args));
    return steal_or_throw(PyObject_Call(f.ptr(), a.ptr(), kw.ptr()));
}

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

// Response hook: the configured headers go to the request's own origin only,
// so a redirect to any other origin is refused instead of followed.
py::object same_origin_redirects(py::object url) {
    py::module_ parse = import("urllib.parse");
    py::object urlsplit = parse.attr("urlsplit"), urljoin = parse.attr("urljoin");
    py::tuple origin = origin_of(urlsplit, url);
    return py::cpp_function(
        [urlsplit, urljoin, origin](py::object reply, py::args, py::kwargs) {
            if (!truthy(reply.attr("is_redirect"))) return;
            py::object target = urljoin(reply.attr("url"), reply.attr("headers")["location"]);
            py::tuple to = origin_of(urlsplit, target);
            if (to.equal(origin)) return;
            reply.attr("close")();
            raise_plain(py::str("refused a redirect to another origin: {}://{}:{}").format(to[0], to[1], to[2]));
        },
        py::name("same_origin_redirects"));
}

// Deadlines of the requests in flight, watched by one native thread that never
// takes the interpreter lock: at a deadline it shuts the request's sockets
// down, and a read blocked on one of them returns at once. It holds its own
// duplicates of the sockets, so that no descriptor it may shut down is ever
// reused for something else while it is watched.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    // due is a fixed steady-clock point, so wall-clock changes do not move it. fds holds the
    // watchdog's own duplicates. expired is set once, by run, under mu_.
    struct Watch {
        Clock::time_point due;
        std::vector<int> fds;
        bool expired = false;
    };

    // The process's watchdog; a forked child starts its own.
    static Watchdog &get() {
        static Watchdog *current = nullptr;  // deliberately leaked: the thread outlives exit handlers
        // A forked child holds none of the parent's threads, so a pid that differs from the one
        // recorded makes a fresh instance and thread; the old instance is left unused.
        if (!current || current->pid_ != getpid()) {
            current = new Watchdog();
            std::thread([w = current] { w->run(); }).detach();
        }
        return *current;
    }

    // Example: 2.5 seconds puts due 2500 ms from now. A zero or negative value expires on the
    // thread's next pass. Notifying wakes run so it can sleep again until this deadline if it is
    // the earliest.
    std::shared_ptr<Watch> add(double seconds) {
        auto watch = std::make_shared<Watch>();
        watch->due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::lock_guard<std::mutex> lock(mu_);
        watches_.push_back(watch);
        wake_.notify_one();
        return watch;
    }

    // shutdown acts on the socket itself, not on the descriptor, so shutting the duplicate also
    // cuts the connection's own descriptor.
    void keep(const std::shared_ptr<Watch> &watch, int fd) {
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return;  // closed already: nothing left to wait on
        std::lock_guard<std::mutex> lock(mu_);
        // run only shuts the descriptors a watch holds when it expires, so a socket handed over
        // after expiry is shut here at once.
        if (watch->expired) shutdown(own, SHUT_RDWR);
        watch->fds.push_back(own);
    }

    // Stops watching; true when the deadline had passed.
    bool release(const std::shared_ptr<Watch> &watch) {
        std::lock_guard<std::mutex> lock(mu_);
        watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
        for (int fd : watch->fds) close(fd);
        watch->fds.clear();
        return watch->expired;
    }

private:
    // Holds mu_ except while waiting. Each pass marks every due watch expired and shuts its
    // sockets, then sleeps until the earliest remaining deadline or until add notifies. A spurious
    // wake-up only costs an extra pass. Expired watches stay in watches_ until released, but later
    // passes skip them.
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto &w : watches_) {
                if (w->expired) continue;
                if (w->due <= now) {
                    w->expired = true;
                    for (int fd : w->fds) shutdown(fd, SHUT_RDWR);
                } else {
                    next = std::min(next, w->due);
                }
            }
            if (next == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, next);
        }
    }

    // The pid of the process that made this instance; get compares it to detect a fork.
    pid_t pid_ = getpid();
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Watch>> watches_;
};

// Makes every connection of `session` hand its socket to `watch` once
// connected. (A connection drops its own reference to the socket when the
// reply is the last on it, so the socket is taken at connect time.)
void watch_sockets(py::object session, std::shared_ptr<Watchdog::Watch> watch) {
    auto keep = [watch](py::handle conn) {
        py::object sock = conn.attr("sock");
        // sock is None until the connection has connected, so a connection without a socket yet
        // registers nothing here.
        if (!sock.is_none()) Watchdog::get().keep(watch, sock.attr("fileno")().cast<int>());
    };
    for (auto adapter : session.attr("adapters").attr("values")()) {
        py::object manager = adapter.attr("poolmanager");
        // The manager's table is shared by the whole process: wrap a copy of it.
        py::dict factories;
        for (auto kv : py::dict(manager.attr("pool_classes_by_scheme"))) {
            py::object make_pool = py::reinterpret_borrow<py::object>(kv.second);
            factories[kv.first] = py::cpp_function([make_pool, keep](py::args args, py::kwargs kwargs) {
                py::object pool = make_pool(*args, **kwargs);
                py::object get_conn = pool.attr("_get_conn");
                pool.attr("_get_conn") = py::cpp_function([get_conn, keep](py::args a, py::kwargs kw) {
                    py::object conn = get_conn(*a, **kw);
                    keep(conn);
                    py::object connect = conn.attr("connect");
                    conn.attr("connect") = py::cpp_function([connect, keep, conn] {
                        connect();
                        keep(conn);
                    });
                    return conn;
                });
                return pool;
            });
        }
        manager.attr("pool_classes_by_scheme") = factories;
    }
}

}  // namespace

// The order of steps matters: the watch is added before any socket exists, and finish releases the
// watch before closing the session, so the watchdog never shuts down a descriptor after the watch
// ends.
py::object platform_request(py::handle requests, py::handle json, py::object url, py::object post_data,
                            py::object headers, py::handle timeout, py::handle deadline) {
    check_str(url, "url");
    check_dict(post_data, "post_data", true);
    check_dict(headers, "headers", true);
    // The timeout goes to requests and bounds each socket read; the response hook limits redirects
    // to the origin of `url`.
    py::dict kw("timeout"_a = timeout, "hooks"_a = py::dict("response"_a = same_origin_redirects(url)));
    if (truthy(headers)) kw["headers"] = headers;
    // Supplying post_data sends it as a JSON body and picks POST at the call below; without it the
    // request is a GET.
    if (!post_data.is_none()) kw["json"] = post_data;

    // The time-out bounds each socket read; the deadline bounds the whole
    // exchange, which a peer sending a byte now and then could hold forever.
    double seconds = PyFloat_AsDouble(deadline.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) rethrow();
    py::object session = requests.attr("Session")();
    auto watch = Watchdog::get().add(seconds);
    auto finish = [&] {
        bool expired = Watchdog::get().release(watch);
        session.attr("close")();
        return expired;
    };
    auto overdue = [&] {
        raise_with(requests.attr("exceptions").attr("Timeout").ptr(),
                   py::str("no complete reply within the deadline of {} s").format(deadline));
    };
    py::object reply;
    try {
        watch_sockets(session, watch);
        reply = call_kw(session.attr(post_data.is_none() ? "get" : "post"), py::make_tuple(url), kw);
    } catch (py::error_already_set &e) {
        // An error raised before the deadline propagates unchanged. Once the deadline has passed,
        // the error, often caused by the shut socket, is replaced by requests' Timeout with that
        // error as its context.
        if (!finish()) throw;
        while_handling(e, overdue);
    }
    // A cut connection can also look like a reply that ended early.
    if (finish()) overdue();

    py::object status = reply.attr("status_code");
    // Any status other than 200 is raised through raise_plain with the status code, before the
    // body is parsed.
    if (!status.equal(py::int_(200))) raise_plain(status);
    py::object body = json.attr("loads")(reply.attr("text"));
    // Only a JSON object whose "code" equals 0 succeeds. For example {"code": 0, "data": [1]}
    // returns [1], while {"code": 1} or a JSON list is raised whole through raise_plain.
    if (PyDict_Check(body.ptr()) && body.contains("code") && py::object(body["code"]).equal(py::int_(0)))
        return body["data"];
    raise_plain(body);
}

// Builds a class as a class statement would. The metaclass is the type of the first base, or type
// when there are no bases. attrs are written after the docstring, so an attrs entry named __doc__
// replaces it. The class is also bound on the module under `name`.
py::object define_class(py::module_ m, const char *name, std::initializer_list<py::handle> bases,
                        const Attrs &attrs, const char *doc) {
    py::tuple base_tuple(bases.size());
    size_t i = 0;
    for (auto b : bases) base_tuple[i++] = py::reinterpret_borrow<py::object>(b);
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    for (const auto &kv : attrs) ns[kv.first] = kv.second;
    py::object meta = type_object(bases.size() ? Py_TYPE(base_tuple[0].ptr()) : &PyType_Type);
    py::object cls = meta(name, base_tuple, ns);
    m.attr(name) = cls;
    return cls;
}

namespace {

// A class of the toolkit's own, deriving from object. Callers make theirs once
// per process and leak it: it must outlive module teardown.
py::object toolkit_class(const char *name) {
    py::dict ns;
    ns["__module__"] = "vexo_data_api._native";
    ns["__qualname__"] = name;
    return type_object(&PyType_Type)(name, py::tuple(), ns);
}

}  // namespace

namespace sig {

// Produces "name(params)\n--\n\n" followed by the doc, the layout from which inspect reads a
// builtin's text signature. In kinds, 'p' is a named parameter, 'a' is *args and 'k' is **kwargs.
// Example: method, kinds "ppa" and named {x} gives "f(self, x, *args)", since two 'p' against one
// name makes the first one self.
std::string doc_with_signature(const char *name, bool method, const Spec &spec) {
    size_t plain = 0;
    for (char k : spec.kinds) plain += k == 'p';
    const bool implicit_self = method && spec.named.size() + 1 == plain;
    std::string out = std::string(name) + "(";
    bool first = true, starred = false;
    auto add = [&](const std::string &text) {
        if (!first) out += ", ";
        out += text;
        first = false;
    };
    size_t next = 0;
    for (char k : spec.kinds) {
        if (k == 'a') {
            add("*args");
            starred = true;
        } else if (k == 'k') {
            add("**kwargs");
        } else if (implicit_self && first) {
            add("self");
        } else {
            // A bare * goes before named[kw_only_at] unless *args already came; for example kinds
            // "pp", named {a, b="1"} and kw_only_at 1 give "f(a, *, b=1)".
            if (next == spec.kw_only_at && !starred) {
                add("*");
                starred = true;
            }
            const auto &p = spec.named[next++];
            add(p.second.empty() ? std::string(p.first) : p.first + ("=" + p.second));
        }
    }
    out += ")\n--\n\n";
    if (spec.doc) out += spec.doc;
    return out;
}

// Unwraps an instancemethod, then points ml_name past the last dot; for example "Chart.render"
// becomes "render".
void plain_name(py::handle cf) {
    PyObject *f = cf.ptr();
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    // pybind11 owns the qualified name for as long as the function lives; the
    // plain name is its tail.
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(f)->m_ml;
    if (const char *dot = std::strrchr(def->ml_name, '.')) def->ml_name = dot + 1;
}

std::string qualified(py::handle cls, const char *name) {
    // Example: a class whose __qualname__ is "Outer.Inner" and the name "f" give "Outer.Inner.f".
    return str_of(cls.attr("__qualname__")) + "." + name;
}

namespace {

// The descriptor behind class_signature. It answers only for classes whose
// __init__ is still the one it was made for, so a subclass's own __init__ is seen.
py::handle class_signature_type() {
    // Made once per process and leaked. __get__ answers only on the class itself (obj None), and
    // only while owner.__init__ is the stored function. It returns init's signature without its
    // first parameter, so __init__(self, a, b=1) shows as (a, b=1). In every other case it gives
    // None, which leaves inspect to work out the signature itself.
    static py::object *cls = [] {
        py::object c = toolkit_class("class_signature");
        c.attr("__get__") = py::cpp_function(
            [](py::object self, py::object obj, py::object owner) -> py::object {
                py::object init = self.attr("init");
                if (!obj.is_none() || owner.is_none() || !py::object(owner.attr("__init__")).is(init)) return py::none();
                py::object sig = import("inspect").attr("signature")(init);
                py::list params(sig.attr("parameters").attr("values")());
                return sig.attr("replace")("parameters"_a = params[slice(1)]);
            },
            py::name("__get__"), py::is_method(c), py::arg("obj"), py::arg("owner") = py::none());
        return new py::object(c);
    }();
    return *cls;
}

}  // namespace

void class_signature(py::handle cls, py::handle init) {
    py::object d = class_signature_type()();
    // The function itself: what `cls.__init__` gives back.
    d.attr("init") = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(init.ptr()));
    cls.attr("__signature__") = d;
}

}  // namespace sig

namespace {

// The class behind native_function.
py::handle native_function_class() {
    // Instances behave like Python functions. __call__ forwards to _impl. __get__ returns the
    // object itself on class access and a bound method on instance access, so obj arrives as the
    // first argument. copy and deepcopy give back the same object.
    static py::object *cls = [] {
        py::object c = toolkit_class("native_function");
        c.attr("__call__") = py::cpp_function(
            [](py::object self, py::args args, py::kwargs kwargs) {
                return steal_or_throw(
                    PyObject_Call(self.attr("_impl").ptr(), args.ptr(), kwargs.ptr()));
            },
            py::name("__call__"), py::is_method(c));
        c.attr("__get__") = py::cpp_function(
            [](py::object self, py::object obj, py::object) -> py::object {
                if (obj.is_none()) return self;
                return steal_or_throw(PyMethod_New(self.ptr(), obj.ptr()));
            },
            py::name("__get__"), py::is_method(c), py::arg("obj"), py::arg("objtype") = py::none());
        c.attr("__copy__") = py::cpp_function([](py::object self) { return self; },
                                              py::name("__copy__"), py::is_method(c));
        c.attr("__deepcopy__") = py::cpp_function(
            [](py::object self, py::object) { return self; }, py::name("__deepcopy__"),
            py::is_method(c));
        c.attr("__repr__") = py::cpp_function(
            [](py::object self) {
                return py::str("<function {}>").format(self.attr("__qualname__"));
            },
            py::name("__repr__"), py::is_method(c));
        return new py::object(c);
    }();
    return *cls;
}

}  // namespace

namespace {

// Every parameter is positional-or-keyword. A null default or annotation becomes Parameter.empty.
// __annotations__ holds only the annotations actually given, and inspect.signature reports these
// names whatever _impl's own parameters are.
py::object make_native(py::object impl, const char *module, const char *name, const char *qualname,
                       const std::vector<Param> &params, py::object result, const char *doc) {
    py::object f = native_function_class()();
    f.attr("_impl") = impl;
    f.attr("__name__") = name;
    f.attr("__qualname__") = qualname;
    f.attr("__module__") = module;
    f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::module_ inspect = import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list ps;
    py::dict annotations;
    for (const auto &p : params) {
        ps.append(Parameter(p.name, Parameter.attr("POSITIONAL_OR_KEYWORD"), "default"_a = p.dflt ? p.dflt : empty,
                            "annotation"_a = p.annotation ? p.annotation : empty));
        if (p.annotation) annotations[p.name] = p.annotation;
    }
    if (result) annotations["return"] = result;
    f.attr("__annotations__") = annotations;
    f.attr("__signature__") = inspect.attr("Signature")(ps, "return_annotation"_a = result ? result : empty);
    return f;
}

}  // namespace

py::object native_function(py::object impl, const char *module, const char *name, const char *qualname,
                           std::initializer_list<const char *> params, const char *doc) {
    std::vector<Param> plain;
    // This overload takes names only: no defaults, no parameter annotations and no return
    // annotation.
    for (const char *p : params) plain.push_back({p, py::object(), py::object()});
    return make_native(impl, module, name, qualname, plain, py::object(), doc);
}

py::object native_function(py::object impl, const char *module, const char *name, const char *qualname,
                           std::initializer_list<Param> params, py::object result, const char *doc) {
    return make_native(impl, module, name, qualname, std::vector<Param>(params), result, doc);
}

}  // namespace vx
