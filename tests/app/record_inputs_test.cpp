// Every stored record edited through an Input: each column its UPDATE may write is carried by
// the Input, stamped by the edit, or named here as one the store sets itself or the edit keeps.
// A column added to a record and not to its Input (which an edit would blank) fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/records.h"
#include "catalog/records.h"
#include "customfields/records.h"
#include "db/record.h"
#include "orders/records.h"
#include "pipeline/interaction_records.h"
#include "pipeline/lead_records.h"
#include "pipeline/stage_records.h"
#include "pipeline/task_records.h"
#include "support/test_support.h"
#include "users/records.h"

using namespace tarvik;

namespace {

struct Pair {
    const char* record;
    std::vector<std::string_view> beside;  // what update_row would write beyond the Input and the stamps
    std::vector<std::string_view> listed;  // set by the store on every edit, or kept as stored
};

template <class R, class In>
Pair pair(const char* name, std::vector<std::string_view> listed) {
    return {name, db::updated_beside_input<R, In>(), std::move(listed)};
}

// A record that gained a column its Input does not carry yet.
struct Gadget {
    std::int64_t id = 0;
    std::string name, colour, made_at, updated_at;
    static constexpr std::string_view kTable = "gadgets";
    static constexpr auto fields() {
        using R = Gadget;
        using rec::field;
        return rec::fields(field("id", &R::id, rec::Key), field("name", &R::name), field("colour", &R::colour),
                           field("made_at", &R::made_at, rec::Fixed), field("updated_at", &R::updated_at));
    }
};
struct GadgetInput {
    std::string name;
    static constexpr auto fields() { return rec::fields(rec::field("name", &GadgetInput::name)); }
};

std::string joined(const std::vector<std::string_view>& v) {
    std::string out;
    for (auto s : v) out += (out.empty() ? "" : ", ") + std::string(s);
    return out;
}

}  // namespace

TEST(RecordInputs, EveryUpdatableColumnIsInTheInputOrListed) {
    const Pair pairs[] = {
        pair<clients::Client, clients::ClientInput>("clients", {}),
        pair<clients::Company, clients::CompanyInput>("companies", {}),
        pair<clients::Contact, clients::ContactInput>("contacts", {}),
        pair<catalog::Shop, catalog::ShopInput>("shops", {}),
        pair<catalog::Product, catalog::ProductInput>("products", {}),
        pair<catalog::Category, catalog::CategoryInput>("categories", {}),
        pair<catalog::Warehouse, catalog::WarehouseInput>("warehouses", {}),
        pair<orders::Order, orders::OrderInput>("orders", {}),
        pair<pipeline::Lead, pipeline::LeadInput>("leads", {}),
        pair<pipeline::Task, pipeline::TaskInput>("tasks", {}),
        pair<pipeline::Interaction, pipeline::InteractionInput>("interactions", {}),
        pair<pipeline::DealStage, pipeline::DealStageInput>("deal_stages", {}),
        pair<customfields::CustomField, customfields::CustomFieldInput>("custom_fields", {}),
        pair<users::User, users::UserInput>("users", {}),
        pair<users::Role, users::RoleInput>("roles", {}),
    };
    for (const auto& p : pairs)
        EXPECT_EQ(joined(p.beside), joined(p.listed))
            << p.record << ": a column neither in its Input nor listed here would be blanked by every edit; "
                           "add it to the Input, or list it here and have the store set or keep it";
}

TEST(RecordInputs, AnEditWritesTheInputsColumnsAndKeepsTheOthers) {
    EXPECT_EQ(joined(db::updated_beside_input<Gadget, GadgetInput>()), "colour");
    test::TempDir dir;
    auto opened = db::Db::open_raw(dir.file("g.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    db::Db& db = *opened;
    ASSERT_TRUE(db.exec_batch("CREATE TABLE gadgets (id INTEGER PRIMARY KEY, name TEXT, colour TEXT, made_at TEXT, "
                              "updated_at TEXT)"));
    Gadget g{.name = "лампа", .colour = "красный", .made_at = "t0", .updated_at = "t0"};
    g.id = *db::insert_row(db, g);
    auto row = [&] {
        auto st = *db.query("SELECT name || '|' || colour || '|' || made_at || '|' || updated_at FROM gadgets WHERE id = ?1", g.id);
        EXPECT_TRUE(*st.step());
        return st.col_text(0);
    };
    // What a store builds from the input alone: the colour it does not know stays as stored.
    Gadget edit;
    edit.id = g.id;
    edit.name = "торшер";
    edit.updated_at = "t1";
    ASSERT_EQ(*db::update_from_input<GadgetInput>(db, edit), 1);
    EXPECT_EQ(row(), "торшер|красный|t0|t1");
    // A column the store sets itself beside the input is named where it writes.
    edit.colour = "синий";
    ASSERT_EQ(*db::update_from_input<GadgetInput>(db, edit, {"colour"}), 1);
    EXPECT_EQ(row(), "торшер|синий|t0|t1");
    // The whole-record UPDATE blanks it: the fault the check above guards against.
    edit.colour.clear();
    ASSERT_TRUE(db::update_row(db, edit));
    EXPECT_EQ(row(), "торшер||t0|t1");
    edit.id = 999;
    EXPECT_EQ(*db::update_from_input<GadgetInput>(db, edit), 0);
}
