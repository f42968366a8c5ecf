// JSON from outside nested 100,000 levels deep, on every road it comes in by: each reader
// refuses it with the depth text while reading, before anything walks the tree by recursion.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "core/ui_settings.h"
#include "net/relay_wire.h"
#include "profiles/format.h"
#include "profiles/update.h"
#include "support/test_support.h"
#include "sync/messages.h"

using namespace tarvik;

namespace {

// The brackets always balance, so a refusal can't come from a missing one. For example,
// nested(R"({"x":)", "}", 2) gives {"x":[[]]}, where the object adds one level of its own to the
// two arrays.
std::string nested(std::string_view before, std::string_view after, int levels = 100'000) {
    // The parentheses pick the count-and-character constructor; braces would ask for a list of
    // characters instead.
    return std::string(before) + std::string(levels, '[') + std::string(levels, ']') + std::string(after);
}

// Brings readers with different error types down to one string. A successful read becomes
// "(read)", which lacks the depth text, so the caller's search fails and prints it.
template <class T, class E>
std::string error_text(const std::expected<T, E>& r) {
    if (r) return "(read)";
    // Has to be resolved at compile time: a plain if would also compile display() for errors that
    // are returned as they are.
    if constexpr (std::is_same_v<E, AppError>)
        return r.error().display();
    else
        return r.error();
}

}  // namespace

TEST(DeepJson, EveryReaderOfOutsideJsonRefusesItByTheBound) {
    test::TempDir dir;
    auto file = [&](const char* name, const std::string& text) {
        test::write_file(dir.file(name), text);
        return dir.file(name);
    };
    struct Road {
        const char* what;
        // Nothing is read until the loop calls it, so the lambdas that capture by reference rely
        // on dir and file being declared above the table.
        std::function<std::string()> read;
    };
    // The last row differs because parse_loose signals refusal by a discarded value, not an error;
    // the row turns that into the depth text, or into an empty string that fails the search.
    const Road roads[] = {
        {"a request body or call", [] { return error_text(json::parse_strict(nested("", ""))); }},
        {"config.json", [&] { return error_text(load_sync_config(file("config.json", nested(R"({"x":)", "}")))); }},
        {"ui.json", [&] { return error_text(load_ui_settings(file("ui.json", nested(R"({"theme":)", "}")))); }},
        {"a sync request", [] { return error_text(sync::read_client_message(nested(R"({"type":"pull","x":)", "}"))); }},
        {"a sync reply",
         [] { return error_text(sync::read_server_message(nested(R"({"type":"changes","table":"t","rows":)", "}"))); }},
        {"a relay frame", [] { return error_text(relay::read_wire(nested(R"({"type":"data","x":)", "}"))); }},
        {"a relay envelope",
         [] {
             std::string device, table;
             json::Json rows;
             return error_text(relay::read_envelope(nested(R"({"device_id":"d","table":"t","rows":)", "}"), device,
                                                    table, rows));
         }},
        {"a profile update's manifest",
         [] { return error_text(profiles::parse_manifest(nested(R"({"latest_version":"1","profiles":)", "}"))); }},
        {"a profile file", [] { return error_text(profiles::parse_profile_text(nested(R"({"id":)", "}"), "p.json")); }},
        {"the profile service's settings",
         [&] { return error_text(profiles::load_profile_service_settings(file("s.json", nested(R"({"base_url":)", "}")))); }},
        {"a stored column", [] { return json::parse_loose(nested("", "")).is_discarded() ? json::depth_fault_text() : ""; }},
    };
    for (const auto& road : roads) {
        const std::string error = road.read();
        // A search, not an equality, leaves a reader free to put its own words around the depth
        // text.
        EXPECT_NE(error.find(json::depth_fault_text()), std::string::npos) << road.what << ": " << error;
    }
    // Pins the wording itself. Without it an empty depth text would be found in any error and the
    // loop above would prove nothing.
    EXPECT_EQ(json::depth_fault_text(), "вложенность JSON в 128 уровней и глубже не принимается");
}

// The bound is the one the sync protocol always had: 127 levels pass every reader, 128 do not.
TEST(DeepJson, TheBoundIsTheSameForEveryReader) {
    for (int levels : {127, 128}) {
        // Bare arrays, with no object around them, keep the bracket count equal to the depth.
        const std::string text = nested("", "", levels);
        // With the bound at 128, 127 gives true and 128 gives false, so the three checks below
        // expect opposite results on the two passes.
        const bool passes = levels < json::kMaxDepth;
        json::Scanner sc(text);
        json::Json scanned;
        EXPECT_EQ(static_cast<bool>(json::parse_strict(text)), passes) << levels;
        EXPECT_EQ(!json::parse_loose(text).is_discarded(), passes) << levels;
        EXPECT_EQ(static_cast<bool>(sc.value(scanned, 0)), passes) << levels;
    }
}
