// The host layer's platform request: one HTTP exchange with the research
// platform, bounded in time and kept to the request's own origin. Shared by the
// package utilities and the data service's HTTP functions.
#pragma once

#include "toolkit/toolkit.hpp"

namespace vx {

// One request to the platform: POST of `post_data` as JSON (GET when it is
// None), headers only when not empty, with `timeout` for each socket read and
// `deadline` seconds for the whole exchange (then requests' Timeout; a read
// that times out, of the headers or of the body, is its ReadTimeout); these are
// the values of vexo_data_api.util.TIMEOUT and DEADLINE, checked at each call
// (None, inf or a billion seconds and more: none; a deadline of 0 or less times
// out before anything is sent). Every connection the request opened is closed
// when it ends. A bare path as `url` (the platform URL is not configured)
// raises requests' MissingSchema; a redirect to another origin (scheme, host,
// port) raises Exception(text), so the headers never leave the request's
// origin, and so does a 301 or 302 of a request with a body, which requests
// would resend as a GET without it (the text names the status and the
// address); a body of more than `max_bytes` bytes once decompressed (the value
// of vexo_data_api.util.MAX_REPLY_BYTES: an int of 0 or more, or None for
// none) raises Exception(text) as soon as it is read that far; a status other than 200 raises Exception(status), a reply other
// than {"code": 0, "data": ...} raises Exception(reply), one that is no JSON
// json's JSONDecodeError; returns the reply's `data`. Each of these errors
// (and every error of requests) carries a note naming the request: method,
// URL, and the start of the reply's body where one came (of a status other
// than 200, only that start is read), and a time-out a second note naming the
// setting that bounds it (TIMEOUT, DEADLINE). What any error quotes of the
// credentials is masked, each text once (host/masking.hpp). `requests` and `json` are the modules to use (callers look them up
// as their own module names).
py::object platform_request(py::handle requests, py::handle json, py::object url, py::object post_data,
                            py::object headers, py::handle timeout, py::handle deadline, py::handle max_bytes);

}  // namespace vx
