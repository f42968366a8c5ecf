/*
 * Works out which documents to offer for printing after an order is created. The profile's family
 * supplies a fixed, ordered list, and the profile's own "documents" object then switches entries
 * on and may rename them. print_documents joins that list with the user's setting for the prompt.
 */
#include "docs/print_offer.h"

#include <span>
#include <string_view>

#include "core/text.h"
#include "core/ui_settings.h"
#include "docs/order_document.h"
#include "profiles/store.h"
#include "state/app_state.h"

namespace tarvik::docs {

namespace {

// The key is both the document type and the name looked up in the profile's "documents"; the label
// is the default caption.
struct Offered {
    std::string_view key;
    std::string_view label;
};

constexpr Offered kRetail[] = {{"order_blank", "Бланк заказа"}, {"delivery_note", "Накладная"}, {"receipt", "Чек"},
                               {"return_form", "Возврат товара"}, {"price_list", "Прайс-лист"}};
constexpr Offered kServices[] = {{"work_order", "Заказ-наряд"},
                                 {"acceptance_act", "Акт приёмки-передачи"},
                                 {"work_act", "Акт выполненных работ"},
                                 {"warranty", "Гарантийный талон"},
                                 {"route_list", "Маршрутный лист"}};
constexpr Offered kBeauty[] = {{"visit_card", "Карта визита"},
                               {"appointment", "Запись на приём"},
                               {"consent_pd", "Согласие на обработку персональных данных"},
                               {"consent_medical", "Информированное добровольное согласие на процедуру"},
                               {"gift_certificate", "Подарочный сертификат"}};
constexpr Offered kKorfa[] = {{"order_blank", "Бланк заказа"},    {"delivery_note", "Накладная"},
                              {"return_form", "Возврат товара"},  {"label", "Наклейка"},
                              {"label_sheet", "Лист наклеек"},    {"delivery_sheet", "Наряды на доставку"},
                              {"driver_list", "Список водителя"}, {"packer_list", "Список сборщика"}};

// The spans point at the constant tables above, so they stay valid for the whole run.
std::span<const Offered> family_list(std::string_view family) {
    if (family == "korfa") return kKorfa;
    if (family == "beauty") return kBeauty;
    if (family == "services") return kServices;
    return kRetail;
}

}  // namespace

std::vector<PrintOfferDocument> offered_documents(const profiles::Profile& p) {
    std::vector<PrintOfferDocument> out;
    if (!p.documents.is_object() || p.documents.empty()) return out;
    // The cluster decides the family when it is not blank; otherwise the profile id does.
    const std::string cluster = trim_white(p.cluster);
    for (const Offered& d : family_list(template_family(cluster.empty() ? p.id : cluster))) {
        auto it = p.documents.find(std::string(d.key));
        // Documents are off unless the profile lists them: a missing key, null and false all skip
        // the entry, while true or an object lets it through.
        if (it == p.documents.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) continue;
        std::string label(d.label);
        if (it->is_object()) {
            // An object counts as enabled unless "enabled" is exactly false, so {"name": "Bill"}
            // is offered under that name. A blank name keeps the default label.
            if (auto en = it->find("enabled"); en != it->end() && en->is_boolean() && !en->get<bool>()) continue;
            if (auto name = it->find("name"); name != it->end() && name->is_string()) {
                std::string trimmed = trim_white(name->get<std::string>());
                if (!trimmed.empty()) label = std::move(trimmed);
            }
        }
        // The order blank and the delivery note start out ticked; the others wait for the user.
        out.push_back(PrintOfferDocument{std::string(d.key), std::move(label), "export_document",
                                         d.key == "order_blank" || d.key == "delivery_note"});
    }
    return out;
}

PrintOffer print_documents(const AppState& s) {
    // Stays true when there is no settings path or the settings do not load.
    bool wanted = true;
    if (auto path = ui_settings_path(s.config_path))
        if (auto settings = load_ui_settings(*path)) wanted = settings->print_after_create;
    PrintOffer offer;
    if (s.profiles)
        if (auto profile = profiles::resolve_profile(*s.profiles, std::nullopt)) offer.documents = offered_documents(*profile);
    // The list is filled even when the user has turned the prompt off; only show changes.
    offer.show = wanted && !offer.documents.empty();
    return offer;
}

}  // namespace tarvik::docs
