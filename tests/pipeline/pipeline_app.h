#pragma once
// The catalogue fixture plus what the pipeline tests keep needing: the owner signed in, and
// one column of one row read straight from its table.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog_app.h"

namespace tarvik::test {

class PipelineApp : public CatalogApp {
protected:
    using Json = json::Json;
    using CommandReply = ::tarvik::test::CommandReply;

    void SetUp() override {
        CatalogApp::SetUp();
        owner();  // signed in, and a superuser
    }
    // An SQL expression over one row of a table, as text ("<null>", "<none>" without a row).
    std::string cell(std::string_view table, std::int64_t id, std::string_view expr) {
        return text(fmt::format("SELECT {} FROM {} WHERE id = {}", expr, table, id));
    }
};

}  // namespace tarvik::test
