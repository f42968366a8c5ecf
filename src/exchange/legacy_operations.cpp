// The legacy database import on demand: an administrator's command, holding the database for
// the whole copy.
#include "exchange/csv_operations.h"
#include "exchange/legacy_import.h"
#include "ops/operation.h"

namespace tarvik::exchange {

void register_legacy_operations(ops::Registry& r) {
    r.add({.name = "import_legacy_db", .codename = "admin:settings"},
          [](ops::Ctx& c, const std::string& path) -> Result<LegacyImportReport> {
              // Database first, then the configuration: the lock order.
              const bool has_peers = !c.state.config->read()->peers.empty();
              return import_legacy_db(c.db(), std::filesystem::path(path), has_peers);
          },
          ops::arg<std::string>("path"));
}

}  // namespace tarvik::exchange
