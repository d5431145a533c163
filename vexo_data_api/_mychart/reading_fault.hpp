// The scan that explains formula text the reader refused: where it goes wrong
// (an open parenthesis, an unclosed quote, a character outside the syntax),
// as a note on the parsing library's error. The reader's alone.
#pragma once

#include "formula/notes.hpp"
#include "toolkit/toolkit.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace vx::reader {

// Where text that the reader refused goes wrong, as far as a scan can tell
// that reads it as the grammar does (a comment first, to the end of its line;
// quoted strings within their line; a raw string's data up to a blank), up to
// the end of the first expression. Empty when the scan finds no fault.
class ReadingFault {
    py::handle text_;
    const Py_ssize_t n_;
    bool multiline_ = false;

    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ_CHAR(text_.ptr(), i); }
    static bool blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
    // Letters and digits (ASCII), token punctuation, and the base-64 bars.
    static bool atom_char(Py_UCS4 c) {
        return c && c < 128 && (std::isalnum(static_cast<int>(c)) || std::strchr("-./_:*+=|", static_cast<int>(c)));
    }
    // "N", and the line and column in text of several lines.
    std::string place(Py_ssize_t i) const {
        std::string out = std::to_string(i);
        if (!multiline_) return out;
        Py_ssize_t line = 1, start = 0;
        for (Py_ssize_t j = 0; j < i; ++j)
            if (at(j) == '\n') ++line, start = j + 1;
        return out + " (line " + std::to_string(line) + ", column " + std::to_string(i - start + 1) + ")";
    }
    py::str said(const char *what, Py_ssize_t i, const char *fault) const {
        return py::str(std::string(what) + " at position " + place(i) + " " + fault);
    }
    // The end of the raw string whose length starts at `i`, or `i` when none does.
    Py_ssize_t raw_end(Py_ssize_t i) const {
        Py_ssize_t j = i + 1;
        if (at(i) != '0')
            while (j < n_ && digit(at(j))) ++j;
        if (j >= n_ || at(j) != ':') return i;
        for (++j; j < n_ && blank(at(j));) ++j;
        while (j < n_ && !blank(at(j))) ++j;
        return j;
    }

    // The raw string at `i` holds another number of characters than its length says.
    bool raw_length_differs(Py_ssize_t i) const {
        Py_ssize_t colon = i, start, end = raw_end(i);
        while (at(colon) != ':') ++colon;
        for (start = colon + 1; start < end && blank(at(start));) ++start;
        if (colon - i > 18) return true;
        long long declared = 0;
        for (Py_ssize_t k = i; k < colon; ++k) declared = declared * 10 + (at(k) - '0');
        return declared != end - start;
    }
    // The word at `i`, as far as a token reads.
    std::string word_at(Py_ssize_t i) const {
        Py_ssize_t j = i;
        while (j < n_ && atom_char(at(j))) ++j;
        return py::str(text_)[slice(i, j)].cast<std::string>();
    }

public:
    explicit ReadingFault(py::handle text) : text_(text), n_(PyUnicode_GET_LENGTH(text.ptr())) {
        for (Py_ssize_t i = 0; i < n_ && !multiline_; ++i) multiline_ = at(i) == '\n';
    }

    py::str operator()() const {
        std::vector<Py_ssize_t> open;
        Py_ssize_t hint = -1;    // an open display hint's '['
        Py_ssize_t hinted = -1;  // a closed one's, until its value begins
        bool any = false, after_atom = false;
        for (Py_ssize_t i = 0; i < n_; ++i) {
            const Py_UCS4 c = at(i);
            const bool atom_start = !after_atom;
            after_atom = false;
            if (c == '#') {
                while (i + 1 < n_ && at(i + 1) != '\n') ++i;
                continue;
            }
            if (blank(c)) continue;
            if (hinted >= 0 && (c == '(' || c == ')' || c == '['))
                return said("the display hint", hinted, "has no value after it");
            hinted = -1;
            // A bare word is read, unless it is a raw string of another length.
            const bool bad_raw = atom_start && digit(c) && raw_end(i) != i && raw_length_differs(i);
            if (!any && c != '(' && c != '[' && atom_char(c) && !bad_raw) return py::str("");
            any = true;
            if (c == '"') {
                Py_ssize_t j = i + 1;
                for (; j < n_ && at(j) != '"' && at(j) != '\n' && at(j) != '#'; ++j)
                    if (at(j) == '\\') ++j;
                if (j < n_ && at(j) == '#')
                    return said("the '#'", j, ("starts a comment, inside the double quotes opened at position " +
                                               place(i) + " too: a comment runs to the end of its line, so # cannot "
                                               "be written in a formula; leave it out of the text").c_str());
                if (j >= n_ || at(j) != '"') return said("the double quote", i, "is not closed on its line");
                i = j;
            } else if ((c == '(' || c == ')') && hint >= 0) {
                return said("the '['", hint, "is not closed");
            } else if (c == '(') {
                open.push_back(i);
            } else if (c == ')') {
                if (open.empty()) return said("the ')'", i, "closes no parenthesis");
                open.pop_back();
                if (open.empty()) return py::str("");  // the first expression is complete
            } else if (c == '[' && hint < 0) {
                hint = i;
            } else if (c == ']' && hint >= 0) {
                hinted = hint;
                hint = -1;
            } else if (c == '[' || c == ']' || !atom_char(c)) {
                return said(py::repr(py::str(text_)[py::int_(i)]).cast<std::string>().c_str(), i,
                            "is outside the formula syntax: text of other characters than letters, digits and "
                            "-./_:*+= goes in double quotes");
            } else if (atom_start && digit(c) && raw_end(i) != i) {
                if (bad_raw) {
                    const std::string word = word_at(i);
                    return said(("the word " + word).c_str(), i, ("starts with a number and a colon, so it is read "
                                "as a length-prefixed string (that many characters after the colon): write it in "
                                "double quotes, \"" + word + "\"").c_str());
                }
                i = raw_end(i) - 1;
            } else {
                after_atom = true;
            }
        }
        if (!any) return py::str("the formula text is empty (blanks and comments only)");
        if (hinted >= 0) return said("the display hint", hinted, "has no value after it");
        if (open.empty()) return py::str("");
        if (open.size() == 1) return py::str("a parenthesis is left open at position " + place(open[0]));
        std::string at_places;
        for (std::size_t k = 0; k < open.size() && k < 5; ++k) at_places += (k ? ", " : "") + place(open[k]);
        if (open.size() > 5) at_places += ", ...";
        return py::str(std::to_string(open.size()) + " parentheses are left open, at positions " + at_places);
    }
};

// The note on the library's ParseException for `text`: what the scan found, and the shape of a formula.
inline void note_unreadable(py::handle error, py::handle text) {
    compose_note(error, [&] {
        py::str fault = ReadingFault(text)();
        py::str shape(formula::FORMULA_SHAPE);
        add_note(error, truthy(fault) ? py::str(fault + py::str("\n") + shape) : shape);
    });
}

}  // namespace vx::reader
