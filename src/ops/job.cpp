#include "ops/job.h"

#include <memory>

namespace tarvik::ops {

Result<json::Json> start_job(Ctx& c, std::string kind, JobFn work) {
    c.release();
    if (!c.state.jobs) return std::unexpected(not_found("задания недоступны").with(err::jobs_unavailable));
    // The work's copy of the state has no board: the board waits for its running jobs when it
    // goes, so a job holding it would keep it alive for ever.
    auto state = std::make_shared<AppState>(c.state);
    state->jobs.reset();
    auto window = std::make_shared<std::string>(c.window);
    const Road road = c.road;
    const std::optional<std::int64_t> user = c.user;
    const std::string remote(c.remote);
    std::string id = c.state.jobs->start(
        c.state, std::move(kind), user,
        [state, window, road, user, remote, work = std::move(work)](JobControl& job) -> Result<json::Json> {
            Ctx jc(*state, road, *window);
            jc.remote = remote;
            jc.user = user;
            return work(jc, job);
        });
    return job_json(TRY(c.state.jobs->view(id, user)));
}

}  // namespace tarvik::ops
