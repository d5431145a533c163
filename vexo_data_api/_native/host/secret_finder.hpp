// Every secret found in a text in one pass, whatever their number: the search
// behind the masking of credentials (masking.cpp, which alone includes it).
#pragma once

#include "toolkit/toolkit.hpp"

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

// Whether text[start, end) stands alone: no ASCII letter, digit or one of
// _.~+/- right before or after it. Only ASCII, so that a secret written into
// text without spaces (Chinese) is masked there: a letter of another script
// is never part of a token.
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
    Py_ssize_t longest_ = 0;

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
    // The length of the longest secret.
    Py_ssize_t longest() const { return longest_; }

    // Takes `text` as a secret if it is a str of `at_least` characters or more.
    void add(py::handle text, Py_ssize_t at_least = 1) {
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) < std::max<Py_ssize_t>(at_least, 1))
            return;
        Chars chars(text);
        longest_ = std::max(longest_, chars.size);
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

    // The secrets `text` holds, as (start, length) in order: at each place the
    // longest one found there, the scan going on after it; a short one only
    // where it stands alone.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> hits(const Chars &chars) const {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> found;
        int node = 0;
        for (Py_ssize_t i = 0; i < chars.size; ++i) {
            node = step(node, chars[i]);
            for (int hit = nodes[node].out; hit != -1; hit = nodes[nodes[hit].fail].out) {
                Py_ssize_t size = nodes[hit].depth, start = i + 1 - size;
                if (size >= SHORT_SECRET || stands_alone(chars, start, i + 1)) found.emplace_back(start, size);
            }
        }
        std::sort(found.begin(), found.end(), [](auto a, auto b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> kept;
        for (auto hit : found)  // not inside one kept already, nor a shorter one at its place
            if (kept.empty() || hit.first >= kept.back().first + kept.back().second) kept.push_back(hit);
        return kept;
    }

    // The first `end` characters of `chars` with "***" in place of each of
    // `found` (its hits) that starts there; one the end falls in is replaced whole.
    static py::object replaced(const Chars &chars, const std::vector<std::pair<Py_ssize_t, Py_ssize_t>> &found,
                               Py_ssize_t end) {
        std::vector<Py_UCS4> out;
        out.reserve(static_cast<std::size_t>(end));
        Py_ssize_t at = 0;
        for (auto [start, size] : found) {
            if (start >= end) break;
            for (; at < start; ++at) out.push_back(chars[at]);
            out.insert(out.end(), {'*', '*', '*'});
            at = start + size;
        }
        for (; at < end; ++at) out.push_back(chars[at]);
        return steal_or_throw(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    }

    // `text` with "***" in place of each secret it holds (hits). Null when it
    // holds none.
    py::object mask(py::handle text) const {
        Chars chars(text);
        auto found = hits(chars);
        if (found.empty()) return {};
        return replaced(chars, found, chars.size);
    }
};

}  // namespace
}  // namespace vx
