#pragma once
// The customer fixture plus what the catalogue tests keep needing: a command with an `input`,
// the keys of a reply in their order, and names of a list joined for one comparison.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clients/clients_app.h"

namespace tarvik::test {

class CatalogApp : public ClientsApp {
protected:
    // {"input": <input>} for a create, {"id": id, "input": <input>} for an update.
    CommandReply create(std::string_view command, std::string_view input) {
        return call(command, fmt::format(R"({{"input":{}}})", input));
    }
    CommandReply update(std::string_view command, std::int64_t id, std::string_view input) {
        return call(command, fmt::format(R"({{"id":{},"input":{}}})", id, input));
    }
    CommandReply remove(std::string_view command, std::int64_t id) {
        return call(command, fmt::format(R"({{"id":{}}})", id));
    }
    // The create must succeed; the new row's id.
    std::int64_t made(std::string_view command, std::string_view input) {
        auto r = create(command, input);
        EXPECT_TRUE(r.ok) << command << " " << input << ": " << r.value.dump();
        return r.ok ? r.value["id"].get<std::int64_t>() : 0;
    }
    static std::vector<std::string> keys(const json::Json& obj) {
        std::vector<std::string> out;
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    }
};

}  // namespace tarvik::test
