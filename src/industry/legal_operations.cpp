// The legal documents and the consent. Reading the texts needs nobody signed in; the consent
// is somebody's, so its status and recording it need them signed in.
#include "industry/legal.h"
#include "industry/operations.h"
#include "ops/operation.h"

namespace tarvik::industry {

void register_legal_operations(ops::Registry& r) {
    r.add({.name = "legal_documents", .access = ops::Open | ops::NoCheck | ops::ReadOnly},
          [](ops::Ctx& c) { return read_legal_documents(c.db()); });
    r.add({.name = "legal_consent_status", .access = ops::ReadOnly},
          [](ops::Ctx& c) { return read_consent_accepted_at(c.db()); });
    r.add({.name = "legal_accept_consent", .access = ops::SignedIn},
          [](ops::Ctx& c) { return accept_consent(c.db(), *c.user); });
}

}  // namespace tarvik::industry
