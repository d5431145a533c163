// One rule for every setting or argument given in seconds: the HTTP time-outs
// and deadline of the platform request, and the MySQL database object's
// time-outs.
#pragma once

#include "toolkit/toolkit.hpp"

#include <optional>

namespace vx {

// From this many seconds on (inf included) a value means no limit where one
// is allowed: nothing that long ever ends, and the socket layer cannot take
// some of these values (beyond about 9.2e9 seconds).
constexpr double NO_LIMIT_FROM = 1e9;

struct SecondsRule {
    // What the value must be, as the error says it: "<name> must be ...".
    const char *takes;
    // None, inf and NO_LIMIT_FROM seconds or more mean no limit (else they
    // are refused).
    bool no_limit = false;
    // Above 0 (else any value: 0 or less means "already past").
    bool above_zero = true;
};

// The most seconds taken where there must be a limit: a year, PyMySQL's own
// bound for its connect time-out.
constexpr double MOST_WITH_LIMIT = 31536000;

// The seconds of `value` under `rule`; nullopt for no limit. A number is an
// int, a float or any other real number that float() takes (Decimal,
// Fraction, numpy's), never a bool; where there must be a limit, at most
// MOST_WITH_LIMIT. Refused: TypeError for another type (None
// too where no limit is not allowed), ValueError for nan or a value out of the
// rule's range, both with the text "<takes>, not <repr(shown)>"; `shown` is
// the whole setting when `value` is a part of it (None: `value` itself).
std::optional<double> seconds_of(py::handle value, const SecondsRule &rule, py::handle shown = py::handle());

// TypeError or ValueError (`type`) "<takes>, not <repr(setting)>": the form of
// every refused setting.
[[noreturn]] void refuse_setting(PyObject *type, const char *takes, py::handle setting);

// The seconds as the socket layer and the libraries take them: a float, or
// None for no limit.
py::object seconds_arg(const std::optional<double> &seconds);

}  // namespace vx
