#pragma once
// A reader of JSON text for protocols that answer a fault with where reading stopped
// ("expected `:` at line 1 column 9"): the caller walks the document member by member, so it
// sees repeated keys and the nesting depth while scanning, and can stop at its first fault
// before the rest is read. Columns count characters, not bytes; a value nested `kMaxDepth`
// levels deep (the outermost container is level 1) is refused with `depth_fault_text()`. Of a
// repeated key inside a value read whole, the last one stands.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json_fwd.h"

namespace tarvik::json {

struct ScanFault {
    std::string text;
};
using Scanned = std::expected<void, ScanFault>;

class Scanner {
public:
    static constexpr int kMaxDepth = json::kMaxDepth;

    explicit Scanner(std::string_view t) : t_(t) {}

    // A fault at the current position; scanning stops.
    std::unexpected<ScanFault> fault(std::string_view what) const;
    // A fault at the next character, which is taken as read.
    std::unexpected<ScanFault> fault_here(std::string_view what);

    bool eof() const { return i_ >= t_.size(); }
    char peek() const { return t_[i_]; }
    void bump();
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }

    // Any value; `depth` is the level of the container that holds it (0 for the document).
    Scanned value(Json& out, int depth);

    // The members of an object whose "{" is next; `member(key)` reads each value after its key.
    template <class Member>
    Scanned object(Member&& member) {
        bump();  // {
        skip_ws();
        if (!eof() && peek() == '}') {
            bump();
            return {};
        }
        for (;;) {
            skip_ws();
            if (eof()) return fault("EOF while parsing an object");
            if (peek() != '"') return fault_here("key must be a string");
            std::string key;
            if (auto r = string(key); !r) return r;
            skip_ws();
            if (eof()) return fault("EOF while parsing an object");
            if (peek() != ':') return fault_here("expected `:`");
            bump();
            if (auto r = member(std::move(key)); !r) return r;
            skip_ws();
            if (eof()) return fault("EOF while parsing an object");
            if (peek() == '}') {
                bump();
                return {};
            }
            if (peek() != ',') return fault_here("expected `,` or `}`");
            bump();
            skip_ws();
            if (!eof() && peek() == '}') return fault_here("trailing comma");
        }
    }

    // The items of an array whose "[" is next; `item()` reads each one.
    template <class Item>
    Scanned array(Item&& item) {
        bump();  // [
        skip_ws();
        if (!eof() && peek() == ']') {
            bump();
            return {};
        }
        for (;;) {
            if (auto r = item(); !r) return r;
            skip_ws();
            if (eof()) return fault("EOF while parsing a list");
            if (peek() == ']') {
                bump();
                return {};
            }
            if (peek() != ',') return fault_here("expected `,` or `]`");
            bump();
            skip_ws();
            if (!eof() && peek() == ']') return fault_here("trailing comma");
        }
    }

    // A string whose '"' is next.
    Scanned string(std::string& out);

private:
    std::expected<char32_t, ScanFault> hex4();
    Scanned literal(std::string_view word);
    Scanned number(Json& out);

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;
};

}  // namespace tarvik::json
