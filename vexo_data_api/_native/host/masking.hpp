// The host layer's masking of credentials: what an error of a platform
// request may quote of them becomes "***".
#pragma once

#include "toolkit/toolkit.hpp"

#include <memory>

namespace vx {

// The secrets that an error of a request to `url` with `headers` may quote,
// found once, and the masking of the texts that quote them: each text is
// masked once, by this one finder, so that a "***" or an escape of a text
// masked already is never read as a word's edge. A secret is known by where it
// stands: the value of a header of `headers` or of the configured ones whose
// name names a credential (token, key, auth, ...) and its credential ("Bearer
// <t>": <t>; Basic: also its decoded user:password and the password); the value
// of any other header but a standard one that carries none (Accept,
// Content-Type, ...) from 8 characters on, and its credential likewise; a query
// value of `url` or of the configured URL under a key that names a credential,
// and the password of their user-info, each as written, decoded and as requests
// and urllib3 re-quote it on the way out. A secret under 6 characters is masked
// only where it stands alone, not next to an ASCII letter or digit or one of
// _.~+/- (secret_finder.hpp). The cost is linear in the texts, whatever the
// number of secrets.
class Masking {
public:
    Masking(py::handle url, py::handle headers);

    // `value` (a str, or a decoded JSON value: keys included) with "***" in
    // place of each secret; the same object when it holds none.
    py::object operator()(py::handle value) const;

    // The first `chars` characters of the str `text`, masked, the secrets found
    // in the whole text: a secret the cut falls in is kept whole, and masked.
    py::object start(py::handle text, Py_ssize_t chars) const;

    // Masks, in place, every text of `error` (an exception raised by the
    // request: its arguments, reply dict included, its notes and the exceptions
    // chained to it, up to `handled`, the one the caller was handling when the
    // request began, left as it is).
    void error(py::handle error, py::handle handled) const;

private:
    struct Found;
    std::shared_ptr<const Found> found_;
};

}  // namespace vx
