#pragma once
// A long command runs its work as a job (state/jobs.h): the command checks its caller and its
// inputs, starts the work and answers at once with the job's view; the work runs on the job's
// own task with a context of its own (the same road, window and user, no connection held until
// it takes one), reports how far it is and stops at a check once asked to. Its result is the
// job's `result` when it ends.
//
//     return ops::start_job(c, "import_csv", [file = std::move(file)](Ctx& jc, JobControl& job) -> Result<json::Json> {
//         job.progress(0, 0, "reading");
//         ...
//         jc.take();
//         return ops::job_result(TRY(write_rows(jc.db(), ..., &job)));
//     });
#include <functional>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "ops/operation.h"
#include "state/jobs.h"

namespace tarvik::ops {

using JobFn = std::function<Result<json::Json>(Ctx&, JobControl&)>;

// Gives the caller's connection back, starts the work and returns the job's view (running).
Result<json::Json> start_job(Ctx& c, std::string kind, JobFn work);

// A declared record (or a plain value) as the job's result.
template <class T>
Result<json::Json> job_result(const T& value) {
    std::string error;
    std::string text = rec::to_json_text(value, rec::Order::Declared, &error);
    if (!error.empty()) return std::unexpected(validation_error(error));
    auto tree = json::parse_strict(text);
    if (!tree) return std::unexpected(validation_error("результат задания не прочитан"));
    return std::move(*tree);
}

// How often a loop over many rows reports: every this many rows (a power of two).
inline constexpr std::uint64_t kJobReportEvery = 1024;

}  // namespace tarvik::ops
