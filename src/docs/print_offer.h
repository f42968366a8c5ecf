#pragma once
// What the interface offers to print right after an order is created: the documents of the
// selected profile's family that the profile has not switched off.
#include <string>
#include <vector>

#include "core/record.h"
#include "profiles/format.h"

namespace tarvik {
struct AppState;
}

namespace tarvik::docs {

struct PrintOfferDocument {
    std::string key;
    std::string label;
    std::string command = "export_document";
    bool default_checked = false;

    static constexpr auto fields() {
        using R = PrintOfferDocument;
        return rec::fields(rec::field("key", &R::key), rec::field("label", &R::label), rec::field("command", &R::command),
                           rec::field("default_checked", &R::default_checked));
    }
};

struct PrintOffer {
    bool show = false;
    std::vector<PrintOfferDocument> documents;

    static constexpr auto fields() {
        return rec::fields(rec::field("show", &PrintOffer::show), rec::field("documents", &PrintOffer::documents));
    }
};

// The family's documents the profile offers, in the family's order.
std::vector<PrintOfferDocument> offered_documents(const profiles::Profile& p);
// Never fails: an unreadable setting counts as on, a missing profile as nothing to offer.
PrintOffer print_documents(const AppState& s);

}  // namespace tarvik::docs
