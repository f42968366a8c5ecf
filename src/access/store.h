#pragma once
// Who may see a client's phone, and the cards as one viewer sees them. Every function runs on
// the connection its caller holds; nothing is cached across calls, so a new grant or
// revocation shows on the next list. What this part knows of clients it reads by SQL or is
// handed as cards (records.h): the clients part applies the views to its own records.
//
//     auto seer = TRY(ContactViewer::open(db, viewer, cards.size()));
//     TRY(seer.prepare(cards));
//     for (...) CardView v = TRY(seer.view(card, stored_phone));
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::access {

inline constexpr std::string_view kViewContacts = "client:view_contacts";
inline constexpr std::string_view kRequestContact = "client:request_contact";
inline constexpr std::string_view kApproveContact = "client:approve_contact";

// ---- single lookups ---------------------------------------------------------------------------
// False for an id without a user row.
Result<bool> user_is_active(db::Db& db, std::int64_t user_id);
// Some role of the user (in any shop) carries a denying entry for the codename.
Result<bool> is_explicitly_denied(db::Db& db, std::int64_t user_id, std::string_view codename);
// The full name when not blank, else the user name; none without id, row or text.
Result<std::optional<std::string>> user_display_name(db::Db& db, std::optional<std::int64_t> user_id);
// The status of the requester's newest contact request for the client.
Result<std::optional<std::string>> latest_request_status(db::Db& db, std::int64_t client_id, std::int64_t requester_id);
// The card of a client row, deleted ones included; none when no row has the id.
Result<std::optional<Card>> fetch_card(db::Db& db, std::int64_t client_id);

// How far a viewer's sight reaches before any card is looked at; lets a search narrow its SQL.
enum class Reach {
    Nothing,     // no viewer, or an inactive one: every phone is hidden
    OwnCards,    // a denial closes every card but the viewer's own
    Everything,  // holds client:view_contacts
    PerCard,     // own cards, collaboration sessions and grants, card by card
};

// The facts about one viewer that do not depend on the card, read once, and the card-level
// lookups (grants, collaboration sessions, requests, owner names) read on first need. One
// object serves one call on one connection.
// For a list whose length is not known before its rows are read.
inline constexpr std::size_t kManyCards = static_cast<std::size_t>(-1);

class ContactViewer {
public:
    // `expected_cards`: how many cards the call will look at; many cards load each kind of
    // lookup for all of them in one query instead of one query per card.
    static Result<ContactViewer> open(db::Db& db, std::optional<std::int64_t> viewer, std::size_t expected_cards);

    Reach reach() const;
    std::optional<std::int64_t> viewer() const { return viewer_; }

    // Reads what these cards will need in one query per kind instead of one per card: the
    // owners' names (the other lookups load whole for many cards anyway).
    Status prepare(std::span<const Card> cards);
    Result<ContactAccess> resolve(const Card& c);
    // The card with its stored phone as this viewer sees it: masked where access is refused.
    Result<CardView> view(const Card& c, std::string_view phone);

    ContactViewer(ContactViewer&&) noexcept;
    ContactViewer& operator=(ContactViewer&&) noexcept;
    ~ContactViewer();

private:
    struct Lookups;
    ContactViewer(db::Db& db, std::optional<std::int64_t> viewer);
    Result<std::optional<std::string>> owner_name(std::int64_t owner);

    db::Db* db_;
    std::optional<std::int64_t> viewer_;
    bool active_ = false;
    bool denied_view_ = false;
    bool denied_request_ = false;
    bool holds_view_ = false;
    bool holds_approve_ = false;
    std::string now_;
    std::unique_ptr<Lookups> lookups_;
};

// ---- the operations other parts call -----------------------------------------------------------
Result<ContactAccess> resolve_contact_access(db::Db& db, std::optional<std::int64_t> viewer, const Card& c);
Result<bool> can_decide_contact(db::Db& db, std::optional<std::int64_t> viewer, std::optional<std::int64_t> owner);
// NotFound "клиент не найден: {}" for a missing client.
Result<bool> can_manage_client_contacts(db::Db& db, std::int64_t viewer, std::int64_t client_id);
// False for a missing client.
Result<bool> can_view_client_contacts(db::Db& db, std::int64_t viewer, std::int64_t client_id);
Result<ContactAccessInfo> contact_access_for_client(db::Db& db, std::optional<std::int64_t> viewer,
                                                    std::int64_t client_id);
// One audit row of entity type "contact_access"; returns its id.
Result<std::int64_t> log_contact_access_event(db::Db& db, std::optional<std::int64_t> acting_user,
                                              std::string_view action, std::int64_t client_id,
                                              std::int64_t target_user_id, std::string_view source,
                                              std::string_view reason);

}  // namespace tarvik::access
