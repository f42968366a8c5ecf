/*
 * Fills the two legal texts with the requisites of the marked company, and stores and reports the
 * consent to them. read_legal_documents ties the steps together: it resolves the requisites, reads
 * the stored consent, then fills both templates from the same requisites. accept_consent writes
 * the metadata keys that the two readers look up, so the keys must stay the same on both sides.
 */
#include "industry/legal.h"

#include <array>
#include <utility>

#include "clients/store.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/app_meta.h"
#include "db/audit.h"

namespace tarvik::industry {

namespace {

// Keeps the fallback unless the trimmed value has something in it.
void take(std::string& out, const std::optional<std::string>& value) {
    if (!value) return;
    std::string t = trim_white(*value);
    if (!t.empty()) out = std::move(t);
}

}  // namespace

LegalRequisites resolve_legal_requisites(db::Db& db) {
    LegalRequisites r;
    auto id = clients::read_org_company_id(db);
    // The outer test catches a failed read, the inner one a missing mark; either way r goes back
    // with its defaults.
    if (!id || !*id) return r;
    auto company = clients::fetch_company(db, **id);
    if (!company || !*company) return r;
    const clients::Company& c = **company;
    take(r.org_name, c.name);
    take(r.org_inn, c.inn);
    take(r.org_ogrnip, c.ogrn);
    std::string address = trim_white(c.legal_address);
    // The actual address counts only when the legal one is blank after trimming.
    if (address.empty()) address = trim_white(c.actual_address);
    if (!address.empty()) r.org_address = std::move(address);
    take(r.org_email, c.email);
    return r;
}

std::string fill_legal_placeholders(std::string_view text, const LegalRequisites& r) {
    const std::array<std::pair<std::string_view, const std::string*>, 5> tokens{{
        {"{ORG_NAME}", &r.org_name},
        {"{ORG_INN}", &r.org_inn},
        {"{ORG_OGRNIP}", &r.org_ogrnip},
        {"{ORG_ADDRESS}", &r.org_address},
        {"{ORG_EMAIL}", &r.org_email},
    }};
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t brace = text.find('{', i);
        if (brace == std::string_view::npos) break;
        out.append(text, i, brace - i);
        i = brace;
        bool replaced = false;
        for (const auto& [token, value] : tokens) {
            if (text.substr(i).starts_with(token)) {
                out += *value;
                i += token.size();
                replaced = true;
                break;
            }
        }
        // A brace that starts no token is copied and passed by one character, so {{ORG_INN} still
        // gives a brace followed by the INN value.
        if (!replaced) out += text[i++];
    }
    out.append(text, i);
    return out;
}

Result<LegalDocuments> read_legal_documents(db::Db& db) {
    LegalDocuments d;
    d.requisites = resolve_legal_requisites(db);
    d.consent_accepted_at = TRY(get_app_meta(db, meta_keys::kConsentAcceptedAt));
    auto version = TRY(get_app_meta(db, meta_keys::kConsentVersion));
    // A consent to another revision keeps its time but is not current.
    d.consent_current = d.consent_accepted_at && version && *version == kLegalRevision;
    d.eula = fill_legal_placeholders(eula_template(), d.requisites);
    d.privacy = fill_legal_placeholders(privacy_template(), d.requisites);
    return d;
}

Result<std::optional<std::string>> read_consent_accepted_at(db::Db& db) {
    return get_app_meta(db, meta_keys::kConsentAcceptedAt);
}

Result<std::string> accept_consent(db::Db& db, std::int64_t user_id) {
    // Taken once, so the stored time, the audit entry and the result agree.
    std::string at = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    TRY(set_app_meta(db, meta_keys::kConsentAcceptedAt, at));
    TRY(set_app_meta(db, meta_keys::kConsentVersion, kLegalRevision));
    TRY(set_app_meta(db, kConsentAcceptedByKey, std::to_string(user_id)));
    json::Json changes = {{"accepted_at", at}, {"version", std::string(kLegalRevision)}};
    TRY(write_audit_entry(db, AuditActor{user_id, std::nullopt, ""}, "legal_consent", kLegalRevision, "accept",
                          changes));
    // Last, so that a failed write or audit entry returns before anything is committed.
    TRY(tx.commit());
    return at;
}

}  // namespace tarvik::industry
