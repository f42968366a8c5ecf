#include "app/job_operations.h"

#include "state/jobs.h"

namespace tarvik::app {

namespace {

Result<JobBoard*> board(ops::Ctx& c) {
    if (!c.state.jobs) return std::unexpected(not_found("задания недоступны").with(err::jobs_unavailable));
    return c.state.jobs.get();
}

}  // namespace

void register_job_operations(ops::Registry& r) {
    // The board is memory only: the connection goes back before it is read. REST follows a job
    // by the same two ways, for the token's user.
    r.add({.name = "job_status", .route = ops::Route{.method = "GET", .pattern = "/api/jobs/:id"},
           .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c, const std::string& id) -> Result<json::Json> {
              c.release();
              JobBoard* jobs = TRY(board(c));
              return job_json(TRY(jobs->view(id, c.user)));
          },
          ops::path<std::string>("id", "jobId"));
    r.add({.name = "cancel_job", .route = ops::Route{.method = "POST", .pattern = "/api/jobs/:id/cancel"},
           .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c, const std::string& id) -> Result<json::Json> {
              c.release();
              JobBoard* jobs = TRY(board(c));
              return job_json(TRY(jobs->cancel(id, c.user)));
          },
          ops::path<std::string>("id", "jobId"));
}

}  // namespace tarvik::app
