// The profile format: the id rules, the reader's refusals, the writer's order, the palette and
// template-name rules, and the 25 bundled presets.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "profiles/format.h"
#include "profiles/store.h"
#include "support/test_support.h"

namespace tarvik::profiles {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Expected values that differ from preset to preset; what follows from the id or the cluster is
// worked out in the test instead. The arrays are matched by position, so a new or moved entry must
// also be moved in the key lists they are compared with.
struct PresetRow {
    const char* id;
    const char* name;
    const char* description;
    std::array<const char*, 4> entity;  // client, order, product, shop
    std::array<const char*, 4> view;    // orders, clients, products, shops
    const char* points;
    const char* order_number;
    const char* product_sku;
    // Key of the client field at index 3. Whether that field is hidden is not in the row: the test
    // derives it from the cluster and the id.
    const char* fourth_client_field;
    const char* accent;
    const char* accent_strong;
    // Same order as kStatusKeys: the label at index 4 belongs to "assembled".
    std::array<const char*, 8> status;  // pending ... cancelled
    // The view names joined with commas and no spaces, in the order of the JSON array; empty when
    // the preset has no nav section.
    const char* hidden_views;
};

// The order joins three lists by index: these keys, kStatusColors and the status labels of each
// row. Moving an entry in one of them alone makes the test compare a label or colour with the
// wrong status.
constexpr const char* kStatusKeys[] = {"pending", "new", "confirmed", "in_progress",
                                       "assembled", "delivered", "completed", "cancelled"};
// One list serves all presets: a preset may rename a status, but its colour stays. Index 4,
// "assembled", is purple everywhere.
constexpr const char* kStatusColors[] = {"amber", "blue", "blue", "amber", "purple", "green", "green", "red"};

// clang-format off
const PresetRow kPresets[] = {
    {"retail/atelier", "Ателье штор и текстиля", "Ателье штор и текстиля: заказы на пошив, замеры и изделия", {"Заказчик", "Заказ", "Изделие", "Ателье"}, {"Заказы", "Заказчики", "Изделия", "Ателье"}, "Ателье", "Номер заказа", "Артикул", "birthday", "#9b7bff", "#7a55e0", {"Ожидает", "Новый", "Замер выполнен", "В пошиве", "Готово", "Выдан", "Выполнен", "Отменён"}, ""},
    {"retail/clothes", "Магазин одежды и обуви", "Розничная торговля одеждой, обувью и аксессуарами", {"Клиент", "Заказ", "Товар", "Магазин"}, {"Заказы", "Клиенты", "Товары", "Магазины"}, "Точки", "Номер заказа", "Артикул", "birthday", "#8f6cff", "#744ef0", {"Ожидает", "Новый", "Подтверждён", "Комплектуется", "Собран", "Выдан", "Выполнен", "Отменён"}, ""},
    {"retail/electronics", "Электроника и бытовая техника", "Продажа электроники, бытовой техники и комплектующих", {"Клиент", "Заказ", "Товар", "Магазин"}, {"Заказы", "Клиенты", "Товары", "Магазины"}, "Точки", "Номер заказа", "Артикул", "birthday", "#22c1e0", "#179fb8", {"Ожидает", "Новый", "Подтверждён", "В работе", "Собран", "Доставлен", "Выполнен", "Отменён"}, ""},
    {"retail/flowers", "Цветы и подарки", "Продажа цветов, букетов и подарочных товаров", {"Клиент", "Заказ", "Товар", "Точка продажи"}, {"Заказы", "Клиенты", "Товары", "Точки"}, "Точки", "Номер заказа", "Артикул", "birthday", "#ff6cb8", "#f04d9e", {"Ожидает", "Новый", "Подтверждён", "Собирается", "Собран", "Доставлен", "Выполнен", "Отменён"}, ""},
    {"retail/furniture", "Мебельный бизнес", "Производство и продажа мебели: заказы на изделия, материалы и цеха", {"Клиент", "Заказ", "Изделие", "Цех"}, {"Заказы", "Клиенты", "Изделия", "Цеха"}, "Цеха", "Номер заказа", "Артикул", "birthday", "#e0a34c", "#bf7f2a", {"Ожидает", "Новый", "Согласован", "В производстве", "Собран", "Передан клиенту", "Выполнен", "Отменён"}, ""},
    {"retail/groceries", "Продуктовый магазин", "Продажа продуктов питания и товаров повседневного спроса", {"Клиент", "Заказ", "Товар", "Магазин"}, {"Заказы", "Клиенты", "Товары", "Магазины"}, "Точки", "Номер заказа", "Артикул", "birthday", "#34c98a", "#2bb57a", {"Ожидает", "Новый", "Подтверждён", "Собирается", "Собран", "Доставлен", "Выполнен", "Отменён"}, ""},
    {"retail/home", "Магазин товаров для дома", "Магазины товаров для дома и интерьера: заказы, товары и точки продаж", {"Покупатель", "Заказ", "Товар", "Точка продажи"}, {"Заказы", "Покупатели", "Товары", "Точки"}, "Точки", "Номер заказа", "Артикул", "birthday", "#22c1e0", "#1899b5", {"Ожидает", "Новый", "Подтверждён", "Комплектуется", "Собран", "Доставлен", "Выполнен", "Отменён"}, ""},
    {"retail/shop", "Оптовая и розничная торговля", "Оптовая и розничная торговля: заказы, товары, остатки и точки продаж", {"Клиент", "Заказ", "Товар", "Точка продажи"}, {"Заказы", "Клиенты", "Товары", "Точки"}, "Точки", "Номер заказа", "Артикул", "birthday", "#4f8cff", "#3b72e8", {"Ожидает", "Новый", "Подтверждён", "В работе", "Собран", "Доставлен", "Выполнен", "Отменён"}, ""},
    {"retail/woodworking", "Столярная мастерская", "Столярные мастерские: заказы на изделия из дерева, работы по чертежам", {"Заказчик", "Заказ", "Изделие", "Мастерская"}, {"Заказы", "Заказчики", "Изделия", "Мастерские"}, "Мастерские", "Номер заказа", "Артикул", "birthday", "#c4773a", "#9f5c27", {"Ожидает", "Новый", "Согласован", "В работе", "Готово к выдаче", "Выдан", "Выполнен", "Отменён"}, ""},
    {"beauty/barber", "Парикмахерская", "Парикмахерские и барбершопы: записи клиентов, услуги и мастера", {"Клиент", "Запись", "Услуга", "Салон"}, {"Записи", "Клиенты", "Услуги", "Салоны"}, "Салоны", "Номер записи", "Код", "birthday", "#3b6ee8", "#2f55c4", {"Ожидает", "Новая запись", "Подтверждена", "Выполняется", "Работа сделана", "Готово", "Выполнена", "Отменена"}, "warehouse"},
    {"beauty/cosmetology", "Косметология", "Косметологические кабинеты: записи на процедуры, услуги и специалисты", {"Клиент", "Запись", "Процедура", "Кабинет"}, {"Записи", "Клиенты", "Процедуры", "Кабинеты"}, "Кабинеты", "Номер записи", "Код", "birthday", "#2ec9b4", "#1fa794", {"Ожидает", "Новая запись", "Подтверждена", "Проводится", "Процедура готова", "Завершена", "Выполнена", "Отменена"}, "warehouse"},
    {"beauty/nails", "Ногтевой сервис", "Студии ногтевого сервиса: записи клиентов, услуги и мастера маникюра", {"Клиент", "Запись", "Услуга", "Студия"}, {"Записи", "Клиенты", "Услуги", "Студии"}, "Студии", "Номер записи", "Код", "birthday", "#e84a8a", "#c9346f", {"Ожидает", "Новая запись", "Подтверждена", "Выполняется", "Работа сделана", "Готово", "Выполнена", "Отменена"}, "warehouse"},
    {"beauty/salon", "Салон красоты", "Визиты гостей, услуги и мастера салона красоты", {"Гость", "Визит", "Услуга", "Салон"}, {"Визиты", "Гости", "Услуги", "Салоны"}, "Салоны", "Номер визита", "Код", "birthday", "#ff6cb8", "#f04d9e", {"Ожидает", "Новый", "Подтверждён", "В работе", "Ожидает гостя", "Визит завершён", "Выполнен", "Отменён"}, "warehouse"},
    {"beauty/spa", "Спа и массаж", "Спа-салоны и массажные кабинеты: сеансы, программы и специалисты", {"Гость", "Сеанс", "Программа", "Салон"}, {"Сеансы", "Гости", "Программы", "Салоны"}, "Салоны", "Номер сеанса", "Код", "birthday", "#b48cff", "#9368e8", {"Ожидает", "Новый сеанс", "Подтверждён", "Проводится", "Сеанс завершён", "Проведён", "Выполнен", "Отменён"}, "warehouse"},
    {"beauty/tattoo", "Тату и пирсинг", "Записи клиентов и услуги тату-студии и пирсинга", {"Клиент", "Сеанс", "Услуга", "Студия"}, {"Сеансы", "Клиенты", "Услуги", "Студии"}, "Студии", "Номер сеанса", "Код", "birthday", "#8a93a6", "#6f7788", {"Ожидает", "Новый", "Подтверждён", "В работе", "Эскиз готов", "Сеанс завершён", "Выполнен", "Отменён"}, ""},
    {"services/autoservice", "Автосервис (СТО)", "Автосервисы и станции техобслуживания: заявки на ремонт и обслуживание", {"Клиент", "Заявка", "Работа", "Мастерская"}, {"Заявки", "Клиенты", "Работы", "Мастерские"}, "Мастерские", "Номер заявки", "Артикул", "birthday", "#ff9f43", "#f0831d", {"Ожидает", "Новая заявка", "Принята", "В работе", "Готова к выдаче", "Выдана", "Выполнена", "Отменена"}, ""},
    {"services/cleaning", "Клининг", "Заказы на уборку помещений", {"Клиент", "Заказ", "Услуга", "Филиал"}, {"Заказы", "Клиенты", "Услуги", "Филиалы"}, "Филиалы", "Номер заказа", "Артикул", "birthday", "#58d68d", "#3cbe73", {"Ожидает", "Новый", "Подтверждён", "Выполняется", "Готов к выполнению", "Выдан", "Выполнен", "Отменён"}, ""},
    {"services/detailing", "Детейлинг и мойка", "Детейлинг-центры и автомойки: записи на услуги и работы по автомобилю", {"Клиент", "Запись", "Услуга", "Мойка"}, {"Записи", "Клиенты", "Услуги", "Мойки"}, "Мойки", "Номер записи", "Код", "birthday", "#34c98a", "#1fae73", {"Ожидает", "Новая запись", "Подтверждена", "Выполняется", "Работа сделана", "Авто выдано", "Выполнена", "Отменена"}, ""},
    {"services/fitness", "Фитнес-студия", "Записи на тренировки и абонементы", {"Клиент", "Занятие", "Услуга", "Клуб"}, {"Занятия", "Клиенты", "Услуги", "Клубы"}, "Клубы", "Номер занятия", "Артикул", "birthday", "#b8d334", "#9fba24", {"Ожидает", "Новое", "Подтверждено", "Идёт", "Завершено", "Проведено", "Выполнено", "Отменено"}, ""},
    {"services/moto", "Мотосервис", "Сервис мотоциклов и мототехники: заявки на ремонт и обслуживание", {"Клиент", "Заявка", "Работа", "Сервис"}, {"Заявки", "Клиенты", "Работы", "Сервисы"}, "Сервисы", "Номер заявки", "Артикул", "birthday", "#ffc24d", "#e09a2e", {"Ожидает", "Новая заявка", "Принята", "В работе", "Готова к выдаче", "Выдана", "Выполнена", "Отменена"}, ""},
    {"services/photo", "Фотостудия", "Заказы на съёмку и услуги фотографа", {"Клиент", "Заказ", "Услуга", "Студия"}, {"Заказы", "Клиенты", "Услуги", "Студии"}, "Студии", "Номер заказа", "Артикул", "birthday", "#ffb84d", "#f5a023", {"Ожидает", "Новый", "Подтверждён", "В работе", "Готов к выдаче", "Выдан", "Выполнен", "Отменён"}, ""},
    {"services/repair", "Ремонт и сервисный центр", "Заявки на ремонт техники и электроники", {"Клиент", "Заявка", "Услуга", "Сервис"}, {"Заявки", "Клиенты", "Услуги", "Сервисы"}, "Сервисы", "Номер заявки", "Артикул", "birthday", "#5b8def", "#3f6cd4", {"Ожидает", "Новая заявка", "Принята", "В ремонте", "Готова к выдаче", "Выдана", "Выполнена", "Отменена"}, ""},
    {"services/station", "СТО общего профиля", "Станции техобслуживания общего профиля: диагностика, ремонт и запчасти", {"Клиент", "Заявка", "Работа", "Пост"}, {"Заявки", "Клиенты", "Работы", "Посты"}, "Посты", "Номер заявки", "Артикул", "birthday", "#5b8def", "#3f6fd0", {"Ожидает", "Новая заявка", "Принята", "В работе", "Готова к выдаче", "Выдана", "Выполнена", "Отменена"}, ""},
    {"services/tire", "Шиномонтаж", "Шиномонтажные мастерские: сезонная замена шин, балансировка и услуги", {"Клиент", "Заказ", "Услуга", "Мастерская"}, {"Заказы", "Клиенты", "Услуги", "Мастерские"}, "Мастерские", "Номер заказа", "Код", "birthday", "#22d3ee", "#0ea8c4", {"Ожидает", "Новый", "Принят", "В работе", "Готов к выдаче", "Выдан", "Выполнен", "Отменён"}, ""},
    {"furniture_franchise/korfa", "Франшиза Корфа", "Предзаказ мебели с завода: заявки, характеристики и доставка без склада", {"Клиент", "Предзаказ", "Модель", "Салон"}, {"Предзаказы", "Клиенты", "Модели", "Салоны"}, "Салоны", "Номер предзаказа", "Артикул", "delivery_address", "#c8964f", "#b07f38", {"Ожидает", "Новый", "Подтверждён", "В производстве", "Готов к отгрузке", "Доставлен", "Выполнен", "Отменён"}, "warehouse,products"},
};
// clang-format on

std::string joined(const nlohmann::json& arr) {
    // Turns ["warehouse","products"] into "warehouse,products" and an empty array into an empty
    // string. An element that is not a string makes get throw, which fails the test.
    std::string out;
    for (const auto& v : arr) out += (out.empty() ? "" : ",") + v.get<std::string>();
    return out;
}

TEST(Presets, EveryBuiltInPresetMatchesItsTableRow) {
    // Pairs of id and JSON text. They are compared with kPresets by index, so the order of the
    // built-in table is checked along with its content, and a new preset needs a row at the same
    // place.
    auto table = builtin_profile_presets();
    // Has to stop the test on a mismatch, because the loop uses one index for both tables and
    // would run past the end of the shorter kPresets.
    ASSERT_EQ(table.size(), std::size(kPresets));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const PresetRow& row = kPresets[i];
        // Adds the preset id to each failure inside this turn of the loop; without it a wrong
        // label would not tell which of the presets it came from.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(table[i].first, row.id);
        auto p = parse_profile_text(table[i].second, row.id);
        // The profile is dereferenced from here on, so a failed parse must end the test. The
        // streamed text is evaluated only when the check fails, so error() is not asked of a good
        // result.
        ASSERT_TRUE(p) << p.error().display();
        std::string id = row.id;
        EXPECT_EQ(p->id, id);
        // The id is stored twice in a profile, whole and as cluster plus subtype; for "beauty/spa"
        // the parts must be "beauty" and "spa".
        EXPECT_EQ(p->cluster + "/" + p->subtype, id);
        EXPECT_EQ(p->schema_version, 1u);
        EXPECT_EQ(p->profile_version, "1.0.0");
        EXPECT_EQ(p->name, row.name);
        EXPECT_EQ(p->description, row.description);
        // Exactly one preset may be the default, and this holds it to retail/shop.
        EXPECT_EQ(p->is_default, id == "retail/shop");
        // These two lists give the meaning of the positions in PresetRow::entity and
        // PresetRow::view. The orders differ: client comes first among the entities, but orders
        // come first among the views.
        const char* entity_keys[] = {"client", "order", "product", "shop"};
        const char* view_keys[] = {"orders", "clients", "products", "shops"};
        for (int k = 0; k < 4; ++k) {
            // Reading an absent key through the non-const operator[] yields a null, which is not
            // equal to the expected text, so a missing label shows up as an ordinary failed
            // comparison.
            EXPECT_EQ(p->labels["entity"][entity_keys[k]], row.entity[k]);
            EXPECT_EQ(p->labels["view"][view_keys[k]], row.view[k]);
        }
        EXPECT_EQ(p->labels["entity"]["task"], "Задача");
        EXPECT_EQ(p->labels["entity"]["lead"], "Лид");
        EXPECT_EQ(p->labels["view"]["deals"], "Воронка");
        // The count catches views that were added or dropped but are not named in the row. The
        // franchise preset labels five more views than the others.
        EXPECT_EQ(p->labels["view"].size(), id == "furniture_franchise/korfa" ? 20u : 15u);
        EXPECT_EQ(p->labels["group"]["points"], row.points);
        EXPECT_EQ(p->labels["group"].size(), 7u);
        // Fields are arrays and keep their order, so the position matters: the number is the first
        // order field and the article or code is the second product field.
        EXPECT_EQ(p->fields["order"][0]["label"], row.order_number);
        EXPECT_EQ(p->fields["product"][1]["label"], row.product_sku);
        const auto& fourth = p->fields["client"][3];
        EXPECT_EQ(fourth["key"], row.fourth_client_field);
        bool beauty = p->cluster == "beauty";
        // For the beauty presets the fourth field is the birthday and is shown. The franchise
        // preset has the delivery address there, shown as well. In the remaining presets the
        // birthday is present but hidden.
        EXPECT_EQ(fourth["hidden"], !beauty && id != "furniture_franchise/korfa");
        EXPECT_EQ(p->fields["client"][2]["hidden"], true);
        EXPECT_EQ(p->palette.size(), 11u);
        EXPECT_EQ(p->palette["--accent"], row.accent);
        EXPECT_EQ(p->palette["--accent-strong"], row.accent_strong);
        // The background is shared by the presets apart from the franchise one, so it is derived
        // from the id and not kept in the row.
        EXPECT_EQ(p->palette["--bg"], id == "furniture_franchise/korfa" ? "#12100e" : "#0f1420");
        // Together with the loop below, which looks up eight different keys, the size of eight
        // proves that no status outside kStatusKeys is present.
        ASSERT_EQ(p->statuses["order"].size(), 8u);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(p->statuses["order"][kStatusKeys[k]]["label"], row.status[k]) << kStatusKeys[k];
            EXPECT_EQ(p->statuses["order"][kStatusKeys[k]]["color"], kStatusColors[k]);
        }
        // A preset leaves out a document it does not use instead of listing it as disabled, so
        // each listed one must be enabled and the checks below ask only whether the key is there.
        for (const auto& [type, doc] : p->documents.items()) EXPECT_EQ(doc["enabled"], true) << type;
        // The documents follow the cluster, not the single preset. The franchise preset is in none
        // of the three clusters named here, so it must have none of these four documents.
        EXPECT_EQ(p->documents.contains("revenue_report"), id != "furniture_franchise/korfa");
        EXPECT_EQ(p->documents.contains("receipt"), p->cluster == "retail");
        EXPECT_EQ(p->documents.contains("consent_medical"), beauty);
        EXPECT_EQ(p->documents.contains("work_order"), p->cluster == "services");
        // The nav section may be empty, and then there is no hidden_views array to join; the guard
        // keeps joined from being given a null.
        EXPECT_EQ(p->nav.empty() ? "" : joined(p->nav["hidden_views"]), row.hidden_views);
    }
}

TEST(Presets, TheBundledFilesAreTheBuiltInTexts) {
    for (const auto& [id, text] : builtin_profile_presets()) {
        // The id is turned into a path by the same function that checks ids, so this also proves
        // that each built-in id passes the id rules.
        auto path = check_profile_id(test::source_profiles_dir(), id);
        ASSERT_TRUE(path);
        // The texts must be equal as strings, not just as JSON: a change of spacing in a bundled
        // file has to be made in the built-in text too, or this fails.
        EXPECT_EQ(test::read_file(*path), text) << id;
    }
}

// The id is compared as it stands, with no folding of case and no trimming of the trailing space.
TEST(Presets, LookupIsExact) {
    EXPECT_TRUE(builtin_preset("retail/shop"));
    EXPECT_FALSE(builtin_preset("retail/Shop"));
    EXPECT_FALSE(builtin_preset("retail/none"));
    EXPECT_FALSE(builtin_preset("retail/shop "));
}

TEST(ProfileId, ShapeAndCharacters) {
    struct Case {
        const char* id;
        const char* message;  // empty: accepted
    };
    // Two kinds of refusal. The first message is for a wrong shape: anything but two non-empty
    // parts around one slash. The second is for a character outside the allowed set, so "../x" and
    // "c:/x", which do have two parts, get that one. No row breaks both rules, so the table does
    // not settle which is checked first.
    const Case cases[] = {
        {"retail/shop", ""},
        {"furniture_franchise/korfa-2", ""},
        {"retail", "некорректный"},
        {"retail/", "некорректный"},
        {"/shop", "некорректный"},
        {"retail//shop", "некорректный"},
        {"retail/shop/", "некорректный"},
        {"a/b/c", "некорректный"},
        {"", "некорректный"},
        {"Retail/shop", "небезопасный"},
        {"retail/shop.json", "небезопасный"},
        {"retail/sh op", "небезопасный"},
        {"../x", "небезопасный"},
        {"retail/магазин", "небезопасный"},
        {"retail/a\\b", "небезопасный"},
        {"c:/x", "небезопасный"},
    };
    for (const Case& c : cases) {
        // The test does not create /profiles or anything in it: an id is judged by its text, and
        // an accepted one gives a path whether or not a profile is there.
        auto r = check_profile_id("/profiles", c.id);
        if (!*c.message) {
            ASSERT_TRUE(r) << c.id;
            EXPECT_EQ(*r, fs::path("/profiles") / (std::string(c.id) + ".json"));
            continue;
        }
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        // An error of kind Other is shown without a prefix, unlike Config or Io, and the id is
        // quoted just as it was given.
        EXPECT_EQ(r.error().display(), fmt::format("{} id профиля: «{}»", c.message, c.id));
    }
}

// Gives each test its own base and overlay folders below a temporary one. Neither is made up
// front; put creates what it needs, so a test that never writes to the overlay also covers the
// case where that folder does not exist.
class ProfileFiles : public ::testing::Test {
protected:
    // The id holds a slash, so "retail/shop" becomes retail/shop.json and the cluster folder must
    // be created first. Calling it again with the same id replaces the text at the same path,
    // which the loop over refusals relies on.
    fs::path put(const fs::path& dir, const std::string& id, const std::string& text) {
        fs::path p = dir / (id + ".json");
        fs::create_directories(p.parent_path());
        test::write_file(p, text);
        return p;
    }
    // Must stay above the other members: they are initialised in order of declaration, base_ and
    // overlay_ read tmp_, and dirs_ reads both of them.
    TempDir tmp_;
    fs::path base_ = tmp_.path() / "base";
    fs::path overlay_ = tmp_.path() / "overlay";
    ProfileDirs dirs_{base_, overlay_};
};

TEST_F(ProfileFiles, EmptyObjectTakesEveryDefault) {
    // The file lies at a/b.json, yet the expected id, cluster and subtype are empty: the reader
    // does not fill them in from the path.
    auto p = parse_profile(put(base_, "a/b", "{}"));
    ASSERT_TRUE(p) << p.error().display();
    // Compares the whole output, so it also fixes the order of the top-level keys and shows that
    // sections left at their defaults are written out, not dropped.
    EXPECT_EQ(write_profile_json(*p),
              R"({"schema_version":1,"profile_version":"1.0.0","id":"","cluster":"","subtype":"","name":"",)"
              R"("description":"","is_default":false,"labels":{},"fields":{},"statuses":{},"documents":{},)"
              R"("palette":{},"nav":{}})");
}

TEST_F(ProfileFiles, ReaderRefusals) {
    struct Case {
        const char* text;
        ErrorKind kind;  // Other with no message: accepted
        const char* message_start;
    };
    // The first three rows are accepted: an unknown key with any value, version 0, and white space
    // around the object. After them come a repeated known key, numbers that are not whole,
    // negative or one past the unsigned 32-bit range (4294967296 is 2 to the 32nd), and wrong
    // types. In the row with "Name", that key is unknown because case counts, so the null "name"
    // is what gets refused. A byte order mark is a parse error, while invalid UTF-8 is an Io
    // error.
    const Case cases[] = {
        {R"({"comment": [1, 2], "name": "x"})", ErrorKind::Other, nullptr},
        {R"({"schema_version": 0})", ErrorKind::Other, nullptr},
        {" \t\r\n{}\n ", ErrorKind::Other, nullptr},
        {R"({"name": "a", "name": "b"})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"schema_version": 1.5})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"schema_version": -1})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"schema_version": 4294967296})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"is_default": "true"})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"nav": null})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"labels": []})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {R"({"Name": 5, "name": null})", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {"{} x", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {"\xEF\xBB\xBF{}", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {"", ErrorKind::Config, "конфигурация: не удалось разобрать профиль "},
        {"{\"name\": \"\xFF\"}", ErrorKind::Io, "ввод/вывод: "},
        {R"({"schema_version": 2})", ErrorKind::Other, "профиль "},
    };
    for (const Case& c : cases) {
        // Each turn overwrites the same file, so every case must be parsed before the next one is
        // written.
        fs::path path = put(base_, "a/b", c.text);
        auto p = parse_profile(path);
        // A null message_start, not the kind, marks a row as accepted, since Other is also the
        // kind of the last row, which is refused.
        if (!c.message_start) {
            EXPECT_TRUE(p) << c.text << ": " << p.error().display();
            continue;
        }
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().kind, c.kind) << c.text;
        EXPECT_TRUE(p.error().display().starts_with(c.message_start)) << p.error().display();
        // Parse and version errors must name the file so that the user can find it; the Io message
        // is not held to that here.
        if (c.kind != ErrorKind::Io) {
            EXPECT_NE(p.error().display().find(path.string()), std::string::npos);
        }
    }
    auto v2 = parse_profile(put(base_, "a/b", R"({"schema_version": 2})"));
    // The loop checks only how this message starts; here the whole sentence is fixed, with the
    // version found and the one supported.
    EXPECT_EQ(v2.error().display(),
              fmt::format("профиль {} использует схему v2, а клиент поддерживает только v1", (base_ / "a/b.json").string()));
    // An unknown key next to a known section, spread over several lines, is accepted.
    auto dup = parse_profile(put(base_, "a/b", "{\n  \"x\": 1,\n  \"labels\": {} }"));
    EXPECT_TRUE(dup);
    auto broken = parse_profile(put(base_, "a/b", "{\n  \"labels\": {,}\n}"));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("line 2"), std::string::npos) << broken.error().message;
}

TEST_F(ProfileFiles, OverlayWinsEvenWhenBroken) {
    put(base_, "retail/shop", R"({"name": "base"})");
    // The overlay folder does not exist yet, which must read as "no override" and not as an error.
    auto p = load_profile(dirs_, "retail/shop");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "base");
    fs::path over = put(overlay_, "retail/shop", R"({"name": "overlay"})");
    EXPECT_EQ(load_profile(dirs_, "retail/shop")->name, "overlay");
    // A broken overlay file is reported, not skipped in favour of the base one. Falling back
    // quietly would show the base profile and hide the mistake in the override.
    test::write_file(over, "{broken");
    auto broken = load_profile(dirs_, "retail/shop");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::Config);
    fs::remove(over);
    // The base profile is back as soon as the overlay file is gone, so load_profile has to look at
    // the files on each call and may not keep an earlier result, good or bad.
    EXPECT_EQ(load_profile(dirs_, "retail/shop")->name, "base");

    auto missing = load_profile(dirs_, "retail/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "не найдено: профиль «retail/none» не найден");
    // An id that breaks the rules gives the same kind of error as check_profile_id, so it is not
    // reported as a profile that was looked for and not found.
    EXPECT_EQ(load_profile(dirs_, "../shop").error().kind, ErrorKind::Other);
}

TEST_F(ProfileFiles, WriterSortsSectionKeysAndKeepsArrays) {
    auto text = builtin_preset("retail/shop");
    ASSERT_TRUE(text);
    auto p = parse_profile_text(*text, "retail/shop.json");
    ASSERT_TRUE(p);
    std::string out = write_profile_json(*p);
    // Keys inside a section are in byte order: "--accent" comes before "--accent-strong" because
    // it is its prefix, then "--amber", then "--bg".
    EXPECT_NE(out.find(R"("palette":{"--accent":"#4f8cff","--accent-strong":"#3b72e8","--amber":"#f5b544","--bg":)"),
              std::string::npos);
    // Sorting applies at each depth: "assembled" and "cancelled" lead although the statuses run
    // from pending onwards, and "color" stands before "label".
    EXPECT_NE(out.find(R"("order":{"assembled":{"color":"purple","label":"Собран"},"cancelled":)"), std::string::npos);
    // Arrays are left alone, since their order is the order of the fields: name stays ahead of
    // phone, while the keys inside each field object are sorted.
    EXPECT_NE(out.find(R"("client":[{"hidden":false,"key":"name","label":"ФИО"},{"hidden":false,"key":"phone")"),
              std::string::npos);
    // The top-level keys are the exception to sorting: they keep a fixed order that begins with
    // the versions and the id.
    EXPECT_TRUE(out.starts_with(R"({"schema_version":1,"profile_version":"1.0.0","id":"retail/shop",)"));
    // Shows that the output has no padding. The search starts at "labels" because the name and
    // description before it contain spaces of their own. The first space after that point must be
    // the one inside the shop label, which lies 10 bytes into it: five Cyrillic letters of two
    // bytes each in UTF-8.
    EXPECT_EQ(out.find(' ', out.find("\"labels\"")), out.find("Точка продажи") + std::string("Точка").size());
}

TEST_F(ProfileFiles, PaletteKeepsOnlyHexColours) {
    // Of these entries three are good. The others have nine or two digits, a colour name, further
    // text after a valid colour, a number for a value, a key without the leading dashes, or a key
    // with a space.
    auto p = parse_profile(put(base_, "a/b", R"({"palette": {
        "--a": "#abc", "--b": "#12345678", "--c": "#123456789", "--d": "#12", "--e": "red",
        "--f": "#fff;background:red", "--g": 5, "bad": "#fff", "--h i": "#fff", "--J_k": "#ABCDEF"}})"));
    ASSERT_TRUE(p) << p.error().display();
    // Bad entries are dropped one by one and the profile still loads, unlike a wrong type for a
    // whole section, which is refused. "--J_k" comes first because capitals sort before small
    // letters in byte order; the colour keeps its case.
    EXPECT_EQ(p->palette.dump(), R"({"--J_k":"#ABCDEF","--a":"#abc","--b":"#12345678"})");
}

TEST(TemplateNames, OnlyLowerCaseDigitsUnderscoreAndDash) {
    struct Case {
        const char* name;
        bool ok;
    };
    // Lower case means ASCII letters only, so the Cyrillic name is refused though it has no
    // capitals. Refusing dots and slashes rules out "..", paths and a name with its extension, and
    // an empty name is refused too.
    const Case cases[] = {{"order_blank", true}, {"a-1", true}, {"", false},       {"..", false},
                          {"a/b", false},        {"A", false},  {"a.html", false}, {"шаблон", false},
                          {"a b", false}};
    for (const Case& c : cases) EXPECT_EQ(is_template_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tarvik::profiles
