#include "app/job_operations.h"

#include "state/jobs.h"

namespace tarvik::app {

namespace {

Result<JobBoard*> board(ops::Ctx& c) {
    if (!c.state.jobs) return std::unexpected(not_found("задания недоступны"));
    return c.state.jobs.get();
}

}  // namespace

void register_job_operations(ops::Registry& r) {
    // The board is memory only: the connection goes back before it is read.
    r.add({.name = "job_status", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c, const std::string& id) -> Result<json::Json> {
              c.release();
              JobBoard* jobs = TRY(board(c));
              return job_json(TRY(jobs->view(id, c.user)));
          },
          ops::arg<std::string>("jobId"));
    r.add({.name = "cancel_job", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c, const std::string& id) -> Result<json::Json> {
              c.release();
              JobBoard* jobs = TRY(board(c));
              return job_json(TRY(jobs->cancel(id, c.user)));
          },
          ops::arg<std::string>("jobId"));
}

}  // namespace tarvik::app
