/*
 * Turns a template and a JSON context into text in three passes: comments are cut out, the rest is
 * parsed into a tree of nodes, and the tree is walked to append the output. The nodes hold views
 * into the comment-free copy, so the tree must not outlive that string. Parsing can fail, and then
 * nothing is rendered; rendering has no error path and skips a value it cannot find.
 * Substitutions, conditions and loops all resolve their names through lookup_path.
 */
#include "docs/template.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace tarvik::docs {

namespace {

// Declared ahead because If and Each hold lists of Node while Node holds them in its variant;
// std::vector accepts an element type that is still incomplete here.
struct Node;
using Nodes = std::vector<Node>;

struct Text {
    std::string_view text;
};
struct Var {
    std::string_view name;
    bool raw = false;
};
struct If {
    std::string_view cond;
    Nodes then, otherwise;
};
struct Each {
    std::string_view path;
    Nodes body;
};
struct Node {
    std::variant<Text, Var, If, Each> v;
};

// A block whose closing tag has not been read yet. The Root entry stays at the bottom of the
// parser's stack, since no closing tag matches its kind, and an EachBlock never fills `second`,
// because "else" is refused there.
struct Open {
    enum Kind { Root, IfBlock, EachBlock } kind = Root;
    std::string_view path;
    Nodes first, second;  // children / then / body; else
    bool in_else = false;
    Nodes& target() { return in_else ? second : first; }
};

// Unicode white space at either end (the templates' own texts are UTF-8).
std::string_view trim_tag(std::string_view s) {
    // Gives the byte length of the white-space character at the front, or 0 when there is none.
    auto space_len_front = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        if (c == 0xC2 && t.size() >= 2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
        if (c == 0xE3 && t.starts_with("\u3000")) return 3;
        if (c == 0xE1 && t.starts_with("\u1680")) return 3;
        if (c == 0xE2 && t.size() >= 3) {
            unsigned char b = static_cast<unsigned char>(t[1]), d = static_cast<unsigned char>(t[2]);
            if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
            if (b == 0x81 && d == 0x9F) return 3;
        }
        return 0;
    };
    while (std::size_t n = space_len_front(s)) s.remove_prefix(n);
    // From the back: try the widths a white-space character can have.
    for (bool again = true; again && !s.empty();) {
        again = false;
        // A width counts only when the whole tail is one white-space character: for a text ending
        // in C2 A0, width 1 sees A0 alone and fails, then width 2 matches.
        for (std::size_t w : {1u, 2u, 3u}) {
            if (s.size() < w) break;
            std::string_view tail = s.substr(s.size() - w);
            if (space_len_front(tail) == w) {
                s.remove_suffix(w);
                again = true;
                break;
            }
        }
    }
    return s;
}

std::string template_error(std::string_view name, std::string_view message) {
    return fmt::format("{}: ошибка шаблона: {}", name, message);
}

// Keeps a stack of open blocks; emit always appends to the innermost one, in its "else" half once
// that tag was seen.
Result<Nodes> parse(std::string_view text) {
    std::vector<Open> stack(1);
    std::size_t p = 0;
    auto emit = [&](Node n) { stack.back().target().push_back(std::move(n)); };
    while (true) {
        std::size_t open = text.find("{{", p);
        if (open == std::string_view::npos) {
            if (p < text.size()) emit(Node{Text{text.substr(p)}});
            break;
        }
        if (open > p) emit(Node{Text{text.substr(p, open - p)}});
        const bool triple = text.size() - open >= 3 && text[open + 2] == '{';
        // The closer follows the opener: closing "{{{a}}}" at the first "}}" would leave a stray
        // brace in the output.
        const std::string_view closer = triple ? "}}}" : "}}";
        const std::size_t body = open + (triple ? 3 : 2);
        std::size_t close = text.find(closer, body);
        if (close == std::string_view::npos)
            return std::unexpected(validation_error(fmt::format("Незакрытая подстановка в шаблоне: {}…", text.substr(open))));
        std::string_view content = trim_tag(text.substr(body, close - body));
        p = close + closer.size();
        if (content.empty()) continue;
        if (content == "else") {
            if (stack.back().kind != Open::IfBlock) return std::unexpected(validation_error("«else» вне блока {{#if}}"));
            stack.back().in_else = true;
        } else if (content.starts_with("#if ")) {
            stack.push_back(Open{Open::IfBlock, trim_tag(content.substr(4)), {}, {}, false});
        } else if (content.starts_with("#each ")) {
            stack.push_back(Open{Open::EachBlock, trim_tag(content.substr(6)), {}, {}, false});
        } else if (content == "/if" || content == "/each") {
            const Open::Kind want = content == "/if" ? Open::IfBlock : Open::EachBlock;
            if (stack.back().kind != want)
                return std::unexpected(validation_error(fmt::format("Тег {{{}}} закрывает другой блок", content)));
            // The block is moved out and popped before emit, so that the finished node lands in
            // its parent and not in itself.
            Open done = std::move(stack.back());
            stack.pop_back();
            if (want == Open::IfBlock)
                emit(Node{If{done.path, std::move(done.first), std::move(done.second)}});
            else
                emit(Node{Each{done.path, std::move(done.first)}});
        } else {
            emit(Node{Var{content, triple}});
        }
    }
    // Anything above the Root entry here is a block that was never closed.
    if (stack.size() != 1) return std::unexpected(validation_error("В шаблоне есть незакрытый блок"));
    return std::move(stack.front().first);
}

void append_number(std::string& out, const json::Json& v) {
    // Unsigned comes first because is_number_integer also holds for unsigned values, and one above
    // the int64 range would not survive the signed read.
    if (v.is_number_unsigned()) {
        out += std::to_string(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        out += std::to_string(v.get<std::int64_t>());
    } else {
        double d = v.get<double>();
        // Infinity and NaN print nothing.
        if (!std::isfinite(d)) return;
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, r.ptr);
        const double a = std::fabs(d);
        if (a != 0 && (a >= 1e16 || a < 1e-5)) {
            // Exponent form: shortest digits, "e" and the exponent without a plus sign.
            r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
            s.assign(buf, r.ptr);
            auto e = s.find('e');
            std::string mant = s.substr(0, e);
            std::string exp = s.substr(e + 1);
            if (!exp.empty() && exp[0] == '+') exp.erase(0, 1);
            bool neg = !exp.empty() && exp[0] == '-';
            // Leading zeros go after the sign while one digit remains: 2.5e-7 is written as
            // "2.5e-07", its exponent "-07" becomes "-7", and the result is "2.5e-7".
            std::size_t digits = neg ? 1 : 0;
            while (digits + 1 < exp.size() && exp[digits] == '0') exp.erase(digits, 1);
            s = mant + "e" + exp;
        } else if (s.find_first_of(".e") == std::string::npos) {
            // Keeps a floating value distinct from an integer: 3.0 prints as "3.0", while the
            // integer 3 prints as "3".
            s += ".0";
        }
        out += s;
    }
}

// Decides {{#if}}. A missing value, null, false, zero and an empty string, array or object are
// false; the string "0" is not empty and so is true.
bool truthy(const json::Json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    return !v->empty();
}

// Appends the nodes in order and recurses into blocks; `item` is the element of the innermost
// {{#each}}, or null outside any.
void render_nodes(const Nodes& nodes, const json::Json& root, const json::Json* item, std::string& out) {
    for (const Node& n : nodes) {
        if (auto* t = std::get_if<Text>(&n.v)) {
            out += t->text;
        } else if (auto* v = std::get_if<Var>(&n.v)) {
            const json::Json* found = lookup_path(root, item, v->name);
            if (!found || found->is_null() || found->is_array() || found->is_object()) continue;
            if (found->is_string()) {
                const auto& s = found->get_ref<const std::string&>();
                if (v->raw)
                    out += s;
                else
                    append_escaped(out, s);
            } else if (found->is_boolean()) {
                out += found->get<bool>() ? "true" : "false";
            } else {
                append_number(out, *found);
            }
        } else if (auto* b = std::get_if<If>(&n.v)) {
            render_nodes(truthy(lookup_path(root, item, b->cond)) ? b->then : b->otherwise, root, item, out);
        } else if (auto* e = std::get_if<Each>(&n.v)) {
            const json::Json* list = lookup_path(root, item, e->path);
            if (!list || !list->is_array()) continue;
            // An inner loop replaces the current item, so its body reaches the inner element and
            // the root, but not the outer element.
            for (const auto& element : *list) render_nodes(e->body, root, &element, out);
        }
    }
}

// Answers null for a value that is not an object, which lets lookup_path step into a scalar or an
// array without checking first.
const json::Json* member(const json::Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string strip_comments(std::string_view tpl) {
    std::string out;
    out.reserve(tpl.size());
    while (true) {
        auto start = tpl.find("<!--");
        if (start == std::string_view::npos) {
            out += tpl;
            return out;
        }
        out += tpl.substr(0, start);
        // The search starts at the opening itself, whose dashes may serve the close: "<!-->" is a
        // whole comment. Comments do not nest; the first "-->" ends one.
        auto end = tpl.find("-->", start);
        if (end == std::string_view::npos) return out;
        tpl.remove_prefix(end + 3);
    }
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "<" gives
// "&lt;", not "&amp;lt;".
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

const json::Json* lookup_path(const json::Json& root, const json::Json* item, std::string_view path) {
    path = trim_tag(path);
    if (path.empty()) return nullptr;
    if (item && item->is_object()) {
        // A member that exists but holds null still counts as found, so it hides a root member of
        // the same name.
        if (path.starts_with("item."))
            if (auto* v = member(*item, path.substr(5))) return v;
        if (auto* v = member(*item, path)) return v;
    }
    // A root key that itself contains dots wins over the walk below.
    if (auto* v = member(root, path)) return v;
    const json::Json* at = &root;
    while (true) {
        auto dot = path.find('.');
        // For "a.b" this takes "a" from the root, then "b" from that value; without a dot left,
        // substr takes the whole rest and the walk ends there.
        at = member(*at, path.substr(0, dot));
        if (!at) return nullptr;
        if (dot == std::string_view::npos) return at;
        path.remove_prefix(dot + 1);
    }
}

Result<std::string> render_template(std::string_view tpl, const json::Json& context, std::string_view name) {
    // Must stay a named local until rendering ends, because the tree's views point into it.
    const std::string text = strip_comments(tpl);
    auto tree = parse(text);
    if (!tree) return std::unexpected(validation_error(template_error(name, tree.error().message)));
    std::string out;
    // Only a first guess at the size; the string grows past it when needed.
    out.reserve(tpl.size() + tpl.size() / 2);
    render_nodes(*tree, context, nullptr, out);
    return out;
}

}  // namespace tarvik::docs
