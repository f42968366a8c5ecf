// The legacy database import on demand: an administrator's command, run as a job that holds
// the database for the whole copy, in one transaction a cancel undoes.
#include "exchange/csv_operations.h"
#include "exchange/legacy_import.h"
#include "ops/job.h"
#include "ops/operation.h"

namespace tarvik::exchange {

void register_legacy_operations(ops::Registry& r) {
    r.add({.name = "import_legacy_db", .codename = "admin:settings"},
          [](ops::Ctx& c, const std::string& path) -> Result<json::Json> {
              return ops::start_job(c, "import_legacy_db", [path](ops::Ctx& jc, JobControl& job) -> Result<json::Json> {
                  // Database first, then the configuration: the lock order.
                  jc.take();
                  const bool has_peers = !jc.state.config->read()->peers.empty();
                  auto report = TRY(import_legacy_db(jc.db(), std::filesystem::path(path), has_peers, &job));
                  jc.release();
                  return ops::job_result(report);
              });
          },
          ops::arg<std::string>("path"));
}

}  // namespace tarvik::exchange
