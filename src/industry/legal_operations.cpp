// The legal documents and the consent. Reading needs nobody signed in (the onboarding reads the
// texts early); recording a consent does, since it names who gave it.
#include "industry/legal.h"
#include "industry/operations.h"

namespace tarvik::industry {

void register_legal_operations(ops::Registry& r) {
    r.add({.name = "legal_documents", .access = ops::ReadOnly},
          [](ops::Ctx& c) { return read_legal_documents(c.db()); });
    r.add({.name = "legal_consent_status", .access = ops::ReadOnly},
          [](ops::Ctx& c) { return read_consent_accepted_at(c.db()); });
    r.add({.name = "legal_accept_consent", .access = ops::SignedIn},
          [](ops::Ctx& c) { return accept_consent(c.db(), *c.user); });
}

}  // namespace tarvik::industry
