// The template language: comments, escaping, lookup, blocks, numbers and the parse errors.
#include <gtest/gtest.h>

#include "core/json.h"
#include "docs/template.h"

using namespace tarvik;
using json::Json;

namespace {

// A refused template is recorded as a failure and a marker is returned, so the remaining cases of
// the table still run.
std::string render(std::string_view tpl, const Json& ctx) {
    auto r = docs::render_template(tpl, ctx, "t");
    EXPECT_TRUE(r) << tpl << ": " << r.error();
    return r ? *r : "<error>";
}

// Uses an empty context, so the error can come only from the template's text.
std::string refusal(std::string_view tpl) {
    auto r = docs::render_template(tpl, Json::object(), "doc");
    EXPECT_FALSE(r) << tpl;
    return r ? "<rendered>" : r.error().message;
}

}  // namespace

TEST(Template, RendersTheTable) {
    // The data holds rival values on purpose: "order.number" is both a whole key and a path
    // through "order", and "title" is in the root and in only one of the two rows.
    const Json ctx = Json::parse(R"({
        "name": "A&B <i> \"q\" 'a'", "order.number": "key", "order": {"number": "7", "x": "y"},
        "title": "root", "rows": [{"title": "row"}, {"other": 1}],
        "items": [{"index": 1, "name": "Стол"}, {"index": 2, "name": "Стул"}],
        "b": true, "three": 3, "half": 2.5, "two": 2.0, "big": 1e16, "tiny": 1e-6, "neg": -4,
        "arr": [1], "obj": {"k": 1}, "nul": null, "space": " ", "zero": "0", "empty": "", "list": [],
        "nested": {"address.city": "no"}
    })");
    // Comments go before tags are read, so a block opened inside one needs no closing. After the
    // first else, a further else does not switch back: a false condition prints both "y" and "z".
    // The text "0" and a single space count as true, an empty list as false. In nested loops a
    // name missing from the inner item is looked up in the root, not in the outer row, so two rows
    // of two items give "root" four times.
    struct Case { const char* tpl; const char* want; } cases[] = {
        {"<p>a<!-- {{#if x}} -->b</p>", "<p>ab</p>"},
        {"x<!-- never closed {{a}}", "x"},
        {"<!-->a<!--->b", "ab"},
        {"{{name}}", "A&amp;B &lt;i&gt; &quot;q&quot; &#39;a&#39;"},
        {"{{{name}}}", "A&B <i> \"q\" 'a'"},
        {"{{ order.number }}|{{order.x}}", "key|y"},
        {"{{#if list}}yes{{else}}no{{/if}}", "no"},
        {"{{#if obj}}yes{{else}}no{{/if}}{{#if arr}}yes{{else}}no{{/if}}", "yesyes"},
        {"{{#if empty}}1{{/if}}{{#if nul}}2{{/if}}{{#if missing}}3{{/if}}{{#if space}}4{{/if}}{{#if zero}}5{{/if}}{{#if b}}6{{/if}}",
         "456"},
        {"{{#each items}}{{item.index}}. {{item.name}};{{/each}}", "1. Стол;2. Стул;"},
        {"{{#each obj}}x{{/each}}{{#each name}}x{{/each}}{{#each missing}}x{{/each}}", ""},
        {"{{#each rows}}{{title}},{{/each}}", "row,root,"},
        {"{{#each items}}{{order.number}}{{/each}}", "keykey"},
        {"{{#if b}}x{{else}}y{{else}}z{{/if}}", "x"},
        {"{{#if nul}}x{{else}}y{{else}}z{{/if}}", "yz"},
        {"{{}}{{   }}{{{ }}}a", "a"},
        {"{{#if}}{{#IF b}}{{#ifx}}a", "a"},
        {"{{#if b}}\nX\n{{/if}}", "\nX\n"},
        {"{{b}} {{three}} {{half}} {{two}} {{neg}} {{big}} {{tiny}}", "true 3 2.5 2.0 -4 1e16 1e-6"},
        {"[{{arr}}{{obj}}{{nul}}]", "[]"},
        {"{{item}}", ""},
        {"}} }}} a", "}} }}} a"},
        {"{{#each rows}}{{#each items}}{{title}}{{/each}}{{/each}}", "rootrootrootroot"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.tpl, ctx), c.want) << c.tpl;
    // A root that is not an object has no names to find, so the value prints as nothing.
    EXPECT_EQ(render("{{a}}", Json::array()), "");
}

TEST(Template, RefusesBrokenTemplatesBeforeRendering) {
    // An else belongs only to an if, even inside an open each. A tag opened with three braces is
    // not closed by two, and the message quotes the text from the unclosed tag on; in the last
    // case the comment is already gone from it.
    struct Case { const char* tpl; const char* want; } cases[] = {
        {"{{#each xs}}{{else}}{{/each}}", "doc: ошибка шаблона: «else» вне блока {{#if}}"},
        {"{{/if}}", "doc: ошибка шаблона: Тег {/if} закрывает другой блок"},
        {"{{#if a}}{{/each}}", "doc: ошибка шаблона: Тег {/each} закрывает другой блок"},
        {"{{#if a}}", "doc: ошибка шаблона: В шаблоне есть незакрытый блок"},
        {"Total: {{sum", "doc: ошибка шаблона: Незакрытая подстановка в шаблоне: {{sum…"},
        {"{{{raw}}", "doc: ошибка шаблона: Незакрытая подстановка в шаблоне: {{{raw}}…"},
        {"a<!-- c -->{{x", "doc: ошибка шаблона: Незакрытая подстановка в шаблоне: {{x…"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.tpl), c.want) << c.tpl;
}

// For "a.b" the item's whole key gives 5, without an item the root's whole key gives 2, and the
// walk through "a" to 1 is the last resort. The prefix "item." is dropped before looking in the
// item, so "item.address.city" finds the key "address.city". A blank path, or a step into a number
// as in "x.y", gives a null pointer.
TEST(Template, LookupPrefersTheItemThenTheRootKeyThenTheWalk) {
    const Json root = Json::parse(R"({"a": {"b": 1}, "a.b": 2, "x": 3})");
    const Json item = Json::parse(R"({"x": 4, "address.city": "C", "a.b": 5})");
    EXPECT_EQ(*docs::lookup_path(root, nullptr, "a.b"), 2);
    EXPECT_EQ(*docs::lookup_path(root, &item, "x"), 4);
    EXPECT_EQ(*docs::lookup_path(root, &item, "item.x"), 4);
    EXPECT_EQ(*docs::lookup_path(root, &item, "item.address.city"), "C");
    EXPECT_EQ(*docs::lookup_path(root, &item, "a.b"), 5);
    EXPECT_EQ(docs::lookup_path(root, nullptr, "  "), nullptr);
    EXPECT_EQ(docs::lookup_path(root, nullptr, "x.y"), nullptr);
}
