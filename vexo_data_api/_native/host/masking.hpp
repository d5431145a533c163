// The host layer's masking of credentials: what an error of a platform
// request may quote of them becomes "***".
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx {

// Masks, in place, every text of `error` (an exception raised by a request
// to `url` with `headers`: its arguments, reply dict included, its notes and
// the exceptions chained to it, up to `handled`, the one the caller was
// handling when the request began, left as it is) that quotes a secret, known
// by where it stands: the value of a header of `headers` or of the configured
// ones whose name names a credential (token, key, auth, ...) and its
// credential ("Bearer <t>": <t>; Basic: also its decoded user:password and the
// password); the value of any other header but a standard one that carries
// none (Accept, Content-Type, ...) from 8 characters on, and its credential
// likewise; a query value of `url` or of the configured URL under a key that
// names a credential, and the password of their user-info, each as written,
// decoded and as requests and urllib3 re-quote it on the way out. A secret
// under 6 characters is masked only where it stands alone, not next to an
// ASCII letter or digit or one of _.~+/- (secret_finder.hpp). The cost is
// linear in the texts, whatever the number of secrets.
void mask_secrets(py::handle error, py::handle url, py::handle headers, py::handle handled);

// The str `text` masked as mask_secrets masks it, cut to its first `chars`
// characters when it is longer: a secret the cut falls in is kept whole, and
// masked.
py::object masked_start(py::handle text, Py_ssize_t chars, py::handle url, py::handle headers);

}  // namespace vx
