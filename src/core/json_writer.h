#pragma once
// A JSON text writer that appends straight to a string: the replies of lists are written with
// it, row after row, with no tree of values in between. Compact form, non-ASCII as it is,
// control characters escaped as \u00xx; text that is not UTF-8 makes the writer fail (the
// output is then of no use and the caller answers with error()).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::json {

// What a text that is not UTF-8 does to the writer.
enum class BadText {
    Fail,     // the writer fails (a reply that would carry the broken text is not sent)
    Replace,  // each broken sequence goes out as U+FFFD, so the write never fails on content
};

class Writer {
public:
    explicit Writer(std::string& out, BadText bad = BadText::Fail) : out_(out), bad_(bad) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A member name inside an object; the value follows with one of the calls below.
    void key(std::string_view name);
    // A member name known to need no escaping (a declared field name).
    void plain_key(std::string_view name) {
        separate();
        out_ += '"';
        out_ += name;
        out_ += "\":";
        need_comma_ = false;
    }

    // `,"name":` of a member name known to need no escaping: the comma goes out only after a
    // value, as separate() would write it.
    void comma_key(std::string_view text) {
        if (!need_comma_) text.remove_prefix(1);
        put(text.size(), [&](char* p) { return static_cast<char*>(std::memcpy(p, text.data(), text.size())) + text.size(); });
        need_comma_ = false;
    }

    void value(std::string_view s);
    void value(const std::string& s) { value(std::string_view(s)); }
    void value(const char* s) { value(std::string_view(s)); }
    void value(std::int64_t v);
    void value(int v) { value(static_cast<std::int64_t>(v)); }
    void value(std::uint16_t v) { value(static_cast<std::int64_t>(v)); }
    void value(bool v);
    void value(double v);  // NaN and infinities as null
    void null();
    template <class T>
    void value(const std::optional<T>& v) {
        if (v)
            value(*v);
        else
            null();
    }
    // Text that is already JSON, written as it is.
    void raw(std::string_view json_text);

    // Marks the output unusable (a value that could not be written); the first reason stands.
    void fail(std::string reason) {
        if (error_.empty()) error_ = std::move(reason);
    }
    bool ok() const { return error_.empty(); }
    // "invalid UTF-8 byte at index N: 0xXX" for the first text that could not be written.
    const std::string& error() const { return error_; }

    std::string& out() { return out_; }

private:
    // Writes at most `most` bytes in one step: `write(at)` puts them from `at` and returns
    // their end. The string's own appends are calls into the library, one per character.
    template <class F>
    void put(std::size_t most, F&& write) {
        const std::size_t at = out_.size();
        out_.resize_and_overwrite(at + most,
                                  [&](char* p, std::size_t) { return static_cast<std::size_t>(write(p + at) - p); });
    }
    void separate() {
        if (need_comma_) out_ += ',';
        need_comma_ = true;
    }
    void open(char c) {
        const bool comma = need_comma_;
        put(2, [&](char* p) {
            if (comma) *p++ = ',';
            *p++ = c;
            return p;
        });
        need_comma_ = false;
    }
    void close(char c) {
        put(1, [&](char* p) {
            *p++ = c;
            return p;
        });
        need_comma_ = true;
    }
    void string_body(std::string_view s);
    void note_bad(std::string_view s, std::size_t bad);

    std::string& out_;
    BadText bad_;
    bool need_comma_ = false;
    std::string error_;
};

// The text as one JSON string value (with its quotes), or nothing when it is not UTF-8.
std::optional<std::string> quote(std::string_view s);

}  // namespace tarvik::json
