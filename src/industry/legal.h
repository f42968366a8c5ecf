#pragma once
// The program's own legal documents (licence agreement and personal-data policy), the right
// holder's requisites they are filled with, and the owner's recorded consent to them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::industry {

// The revision of both texts; a new edition of the texts comes with a new value, and a
// consent given to an earlier one is no longer current.
inline constexpr std::string_view kLegalRevision = "2026-01-01";

// The right holder's own name and address, used until the business marks its organisation.
// The about tab carries the same name to tell unfilled requisites apart.
inline constexpr std::string_view kLicensorFallbackName = "ООО «Тарвик»";
inline constexpr std::string_view kLicensorFallbackEmail = "legal@tarvik.invalid";
inline constexpr std::string_view kNoValue = "—";

// Who gave the stored consent (a user id), beside its time and revision.
inline constexpr std::string_view kConsentAcceptedByKey = "consent_accepted_by";

struct LegalRequisites {
    std::string org_name{kLicensorFallbackName};
    std::string org_inn{kNoValue};
    std::string org_ogrnip{kNoValue};
    std::string org_address{kNoValue};
    std::string org_email{kLicensorFallbackEmail};

    static constexpr auto fields() {
        using R = LegalRequisites;
        using rec::field;
        return rec::fields(field("org_name", &R::org_name), field("org_inn", &R::org_inn),
                           field("org_ogrnip", &R::org_ogrnip), field("org_address", &R::org_address),
                           field("org_email", &R::org_email));
    }
};

struct LegalDocuments {
    std::string version{kLegalRevision};
    LegalRequisites requisites;
    std::string eula;
    std::string privacy;
    std::optional<std::string> consent_accepted_at;
    bool consent_current = false;

    static constexpr auto fields() {
        using R = LegalDocuments;
        using rec::field;
        return rec::fields(field("version", &R::version), field("requisites", &R::requisites),
                           field("eula", &R::eula), field("privacy", &R::privacy),
                           field("consent_accepted_at", &R::consent_accepted_at),
                           field("consent_current", &R::consent_current));
    }
};

// The built-in texts, with their placeholders unfilled.
std::string_view eula_template();
std::string_view privacy_template();

// The marked organisation's requisites, field by field, with the fallbacks wherever the mark,
// the company or a value is missing. Never fails: a database error gives the fallbacks.
LegalRequisites resolve_legal_requisites(db::Db& db);

// Replaces {ORG_NAME}, {ORG_INN}, {ORG_OGRNIP}, {ORG_ADDRESS} and {ORG_EMAIL} in one pass over
// the text: an inserted value is never scanned again, so a requisite that happens to contain
// a placeholder shows as written.
std::string fill_legal_placeholders(std::string_view text, const LegalRequisites& r);

Result<LegalDocuments> read_legal_documents(db::Db& db);
Result<std::optional<std::string>> read_consent_accepted_at(db::Db& db);
// Stores the time, the revision and the user in one transaction, with an audit entry; the
// stored time.
Result<std::string> accept_consent(db::Db& db, std::int64_t user_id);

}  // namespace tarvik::industry
