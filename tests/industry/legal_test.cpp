// The legal documents as the page reads them, the requisites they are filled with, and the
// consent as it is stored.
#include <gtest/gtest.h>

#include <string>

#include "clients/clients_app.h"
#include "clients/store.h"
#include "db/app_meta.h"
#include "industry/legal.h"

namespace tarvik::test {
namespace {

using industry::LegalRequisites;

// Drives the commands of the legal page over a test store and compares their answers with the rows
// behind them. The company tests store a row, point app_meta at its id and expect the requisites
// and both texts to be filled from it, each missing field by its own fallback. The consent tests
// go the other way: a command writes, and the stored values and the audit log are read back. The
// placeholder filling is also tried by itself, with no store.
clients::CompanyInput firm(std::string name, std::optional<std::string> email = {}, std::optional<std::string> inn = {},
                           std::optional<std::string> ogrn = {}, std::string legal = {}, std::string actual = {}) {
    clients::CompanyInput in;
    in.name = std::move(name);
    in.email = std::move(email);
    in.inn = std::move(inn);
    in.ogrn = std::move(ogrn);
    in.legal_address = std::move(legal);
    in.actual_address = std::move(actual);
    return in;
}

class LegalTest : public ClientsApp {
protected:
    // A blank name, which the store refuses, is written afterwards (a row that came by sync).
    std::int64_t company(clients::CompanyInput in) {
        std::string name = in.name;
        // An empty name counts as blank too. For "   " the row goes in as "x" and is then renamed
        // to the three spaces, so the page meets a name that insert_company would have turned
        // down.
        bool blank = name.find_first_not_of(' ') == std::string::npos;
        if (blank) in.name = "x";
        auto db = lock_db(state());
        auto c = clients::insert_company(*db, "dev", in);
        EXPECT_TRUE(c) << c.error().display();
        if (!c) return 0;
        if (blank) {
            EXPECT_TRUE(db->execute("UPDATE companies SET name = ?1 WHERE id = ?2", name, c->id));
        }
        return c->id;
    }
    void mark(const std::string& value) {
        auto db = lock_db(state());
        ASSERT_TRUE(set_app_meta(*db, meta_keys::kOrgCompanyId, value));
    }
    std::string meta(std::string_view key) {
        auto db = lock_db(state());
        auto v = get_app_meta(*db, key);
        EXPECT_TRUE(v);
        return v && *v ? **v : "<none>";
    }
};

TEST_F(LegalTest, FreshInstallationShowsFallbacksAndNoConsent) {
    auto d = ok("legal_documents");
    EXPECT_EQ(d["version"], "2026-01-01");
    EXPECT_EQ(d["requisites"].dump(),
              json::Json({{"org_name", industry::kLicensorFallbackName},
                          {"org_inn", "—"},
                          {"org_ogrnip", "—"},
                          {"org_address", "—"},
                          {"org_email", industry::kLicensorFallbackEmail}})
                  .dump());
    EXPECT_TRUE(d["consent_accepted_at"].is_null());
    EXPECT_EQ(d["consent_current"], false);
    for (const char* key : {"eula", "privacy"}) {
        std::string text = d[key].get<std::string>();
        EXPECT_TRUE(text.starts_with("ЛИЦЕНЗИОННЫЙ ДОГОВОР") || text.starts_with("ПОЛИТИКА"));
        EXPECT_NE(text.find("Редакция от 01.01.2026"), std::string::npos) << key;
        // Searching for the bare opening "{ORG_" catches a left-over placeholder of whatever name,
        // also one that LegalRequisites has no field for.
        EXPECT_EQ(text.find("{ORG_"), std::string::npos) << key;
        EXPECT_NE(text.find(std::string(industry::kLicensorFallbackEmail)), std::string::npos) << key;
    }
    // The consent is somebody's: its status needs them signed in.
    EXPECT_EQ(call("legal_consent_status").message(), "требуется авторизация: требуется вход в систему");
    owner();
    EXPECT_TRUE(ok("legal_consent_status").is_null());
}

TEST_F(LegalTest, RequisitesComeFromTheMarkedCompanyFieldByField) {
    struct Case {
        const char* what;
        clients::CompanyInput company;  // not made when the name is empty
        const char* mark;               // "id" marks the company made
        LegalRequisites want;
    };
    const std::string fb_name(industry::kLicensorFallbackName), fb_mail(industry::kLicensorFallbackEmail);
    // A want of {} is a default-built LegalRequisites, so a mark that leads to no company must
    // give its defaults and not fail the command. In the full case the legal address, Москва, wins
    // over the actual one, Тверь; with an empty legal address the actual one, Казань, is taken and
    // trimmed. An inn of two spaces counts as missing and shows the dash.
    Case cases[] = {
        {"letters as the mark", {}, "abc", {}},
        {"an empty mark", {}, "", {}},
        {"a company that does not exist", {}, "9999", {}},
        {"all filled, trimmed", firm("  ИП Иванов ", " a@b.ru ", " 123 ", "456", " Москва ", "Тверь"), "id", {"ИП Иванов", "123", "456", "Москва", "a@b.ru"}},
        {"a name alone", firm("Ромашка"), "id", {"Ромашка", "—", "—", "—", fb_mail}},
        {"blank name and inn, actual address only", firm("   ", {}, "  ", {}, "", " Казань "), "id", {fb_name, "—", "—", "Казань", fb_mail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string value = c.mark;
        if (value == "id") value = std::to_string(company(c.company));
        mark(value);
        auto r = ok("legal_documents")["requisites"];
        EXPECT_EQ(r["org_name"], c.want.org_name);
        EXPECT_EQ(r["org_inn"], c.want.org_inn);
        EXPECT_EQ(r["org_ogrnip"], c.want.org_ogrnip);
        EXPECT_EQ(r["org_address"], c.want.org_address);
        EXPECT_EQ(r["org_email"], c.want.org_email);
    }
}

TEST(LegalPlaceholders, AreReplacedInOnePass) {
    // A value that was put in must not be searched again. A second pass would turn the name into
    // "m@x и 1", and the address, which is its own placeholder, would be replaced by itself
    // without end.
    LegalRequisites r{"{ORG_EMAIL} и {ORG_INN}", "1", "{ORG_NAME}", "{ORG_ADDRESS}", "m@x"};
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"{ORG_NAME}|{ORG_INN}|{ORG_OGRNIP}|{ORG_ADDRESS}|{ORG_EMAIL}",
         "{ORG_EMAIL} и {ORG_INN}|1|{ORG_NAME}|{ORG_ADDRESS}|m@x"},
        {"{ORG_INN}{ORG_INN}", "11"},
        {"{org_inn} {ORG_PHONE} {ORG_INN {", "{org_inn} {ORG_PHONE} {ORG_INN {"},
        {"{{ORG_INN}}", "{1}"},
        {"", ""},
    };
    // Only the exact spellings count: lower case, an unknown name and an unclosed brace are copied
    // as they stand, and "{{ORG_INN}}" keeps its outer braces around the 1.
    for (const auto& c : cases) EXPECT_EQ(industry::fill_legal_placeholders(c.text, r), c.want) << c.text;
}

TEST_F(LegalTest, AnOrganisationNameHoldingAPlaceholderShowsAsWritten) {
    mark(std::to_string(company(firm("Фирма {ORG_EMAIL}", "f@f.ru"))));
    auto d = ok("legal_documents");
    std::string eula = d["eula"].get<std::string>();
    EXPECT_NE(eula.find("Наименование: Фирма {ORG_EMAIL}\n"), std::string::npos);
    EXPECT_NE(eula.find("Электронная почта: f@f.ru\n"), std::string::npos);
}

TEST_F(LegalTest, ConsentRoundTripNamesTheUser) {
    // Nobody is signed in yet, so the command has to refuse before it writes anything.
    auto refused = call("legal_accept_consent");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(meta(meta_keys::kConsentAcceptedAt), "<none>");

    std::int64_t user = owner();
    sign_in("owner", kOwnerPassword);
    auto at = ok("legal_accept_consent");
    ASSERT_TRUE(at.is_string());
    auto d = ok("legal_documents");
    EXPECT_EQ(d["consent_accepted_at"], at);
    EXPECT_EQ(d["consent_current"], true);
    EXPECT_EQ(ok("legal_consent_status"), at);
    EXPECT_EQ(meta(meta_keys::kConsentVersion), "2026-01-01");
    EXPECT_EQ(meta(industry::kConsentAcceptedByKey), std::to_string(user));
    EXPECT_EQ(text("SELECT user_id FROM audit_log WHERE entity_type = 'legal_consent' AND action = 'accept'"),
              std::to_string(user));

    // A consent to an earlier edition keeps its time but is no longer current.
    {
        // Only the version changes here, so consent_current must come from comparing it with the
        // current edition, not from a time being present.
        auto db = lock_db(state());
        ASSERT_TRUE(set_app_meta(*db, meta_keys::kConsentVersion, "2025-01-01"));
    }
    d = ok("legal_documents");
    EXPECT_EQ(d["consent_accepted_at"], at);
    EXPECT_EQ(d["consent_current"], false);
    EXPECT_EQ(d["version"], "2026-01-01");
}

TEST_F(LegalTest, AFailedConsentWriteLeavesNothingStored) {
    owner();
    sign_in("owner", kOwnerPassword);
    // The last of the consent's values cannot be written: the earlier ones must not stay.
    exec("CREATE TRIGGER refuse_consent_user BEFORE INSERT ON app_meta WHEN NEW.key = 'consent_accepted_by' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The trigger names its key as a literal: were the user stored under another key, it would
    // stay silent, the call would succeed and the next line would fail.
    auto r = call("legal_accept_consent");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message().find("refused"), std::string::npos) << r.message();
    EXPECT_EQ(meta(meta_keys::kConsentAcceptedAt), "<none>");
    EXPECT_EQ(meta(meta_keys::kConsentVersion), "<none>");
    // The audit row has to go with the values, or the log would tell of a consent that was not
    // stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'legal_consent'"), 0);
}

}  // namespace
}  // namespace tarvik::test
