#pragma once
// Long commands as jobs. The command starts the work and answers at once with the job's id; the
// work runs on a background task of its own and reports how far it is; the page hears that as
// the event "job://progress" and the end as "job://finished" (each carrying the job's view),
// reads a job with job_status and asks it to stop with cancel_job. A job is seen only by the
// user who started it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "state/app_state.h"

namespace tarvik {

inline constexpr std::string_view kJobProgressEvent = "job://progress";
inline constexpr std::string_view kJobFinishedEvent = "job://finished";

struct JobView {
    std::string job_id;
    std::string kind;                // what the job does ("restore_backup" ...)
    std::string state = "running";   // "running", "done", "failed" or "cancelled"
    std::uint64_t done = 0;
    std::uint64_t total = 0;         // 0 while not known
    std::string stage;               // what it is doing now, in words
    bool cancel_requested = false;
    json::Json result;               // once done
    std::optional<std::string> error;  // once failed or cancelled
    // The error's code and params (JSON text), so the page words it in its language; empty
    // for an error without one.
    std::string error_code;
    std::string error_params;
};

// {"job_id", "kind", "state", "done", "total", "stage", "cancel_requested", "result", "error"},
// and "error_code" with "error_params" after them for an error that has a code.
json::Json job_json(const JobView& v);

// What the work sees of its job.
class JobControl {
public:
    virtual ~JobControl() = default;
    virtual bool cancelled() const = 0;
    // The cancellation as the error the work ends with, once asked for; ok otherwise.
    Status check() const;
    // How far the work is. The page hears the first report and each new stage at once, later
    // ones at most every `progress_every` of the board, and the last one before the end with the end.
    virtual void progress(std::uint64_t done, std::uint64_t total, std::string stage = {}) = 0;
};

using JobWork = std::function<Result<json::Json>(JobControl&)>;

class JobBoard {
public:
    struct Options {
        std::size_t keep_finished = 32;  // ended jobs kept for job_status, the oldest dropped first
        std::chrono::milliseconds progress_every = std::chrono::milliseconds(100);
    };
    JobBoard() : JobBoard(Options{}) {}
    explicit JobBoard(Options options);
    // Asks the jobs still running to stop and waits for them.
    ~JobBoard();
    JobBoard(const JobBoard&) = delete;
    JobBoard& operator=(const JobBoard&) = delete;

    // Starts the work and returns the job's id; events go through the state's application handle.
    std::string start(const AppState& s, std::string kind, std::optional<std::int64_t> owner, JobWork work);
    // The job as `viewer` may see it: NotFound for an unknown id or another user's job.
    Result<JobView> view(std::string_view id, std::optional<std::int64_t> viewer) const;
    // Asks the job to stop (the work ends at its next check); a job that has ended is left as it is.
    Result<JobView> cancel(std::string_view id, std::optional<std::int64_t> viewer);
    // Waits up to `timeout` for the job to end; its view then (running still when it did not).
    Result<JobView> wait(std::string_view id, std::chrono::milliseconds timeout) const;

    struct Job;

private:
    void finished(const std::shared_ptr<Job>& job);

    Options options_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
    std::uint64_t next_id_ = 1;
};

}  // namespace tarvik
