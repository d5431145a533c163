// The host layer's masking of credentials: what an error of a platform
// request may quote of them becomes "***".
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx {

// Masks, in place, every text of `error` (an exception raised by a request
// to `url` with `headers`: its arguments, reply dict included, its notes and
// the exceptions chained to it, up to `handled`, the one the caller was
// handling when the request began, left as it is) that quotes a secret: a
// value of `headers` or of the configured headers, the credential of such a
// value ("Bearer <t>": <t>; Basic: also its decoded user:password and the
// password), a query value of `url` or of the configured URL. A secret under
// 6 characters is masked only where it stands alone, not inside a longer
// word, number or token.
void mask_secrets(py::handle error, py::handle url, py::handle headers, py::handle handled);

}  // namespace vx
