#include "state/jobs.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "state/task.h"

namespace tarvik {

json::Json job_json(const JobView& v) {
    json::Json j = json::Json::object();
    j["job_id"] = v.job_id;
    j["kind"] = v.kind;
    j["state"] = v.state;
    j["done"] = v.done;
    j["total"] = v.total;
    j["stage"] = v.stage;
    j["cancel_requested"] = v.cancel_requested;
    j["result"] = v.result;
    j["error"] = v.error ? json::Json(*v.error) : json::Json(nullptr);
    if (!v.error_code.empty()) {
        j["error_code"] = v.error_code;
        auto params = json::parse_strict(v.error_params);
        j["error_params"] = params && params->is_object() ? std::move(*params) : json::Json::object();
    }
    return j;
}

Status JobControl::check() const {
    if (cancelled()) return fail(ErrorKind::Other, "задание отменено");
    return {};
}

struct JobBoard::Job : JobControl {
    std::shared_ptr<AppHandle> app;
    std::optional<std::int64_t> owner;
    std::chrono::milliseconds every{};
    std::atomic<bool> cancel = false;

    mutable std::mutex mu;
    std::condition_variable ended;
    JobView view;
    bool reported = false;  // a progress event has gone out
    bool unsent = false;    // the latest progress has not
    bool told = false;      // the end has been told to the page
    TaskClock::time_point last_sent;

    // Under the board's lock. Kept after the work ended, so whoever drops the job (the board
    // going, or a later job pruning it) waits for its thread to be gone, not only its work.
    std::shared_ptr<BackgroundTask> task;
    bool over = false;  // under the board's lock: the work has ended

    bool cancelled() const override { return cancel.load(); }

    void progress(std::uint64_t done, std::uint64_t total, std::string stage) override {
        std::optional<json::Json> payload;
        {
            std::lock_guard lk(mu);
            view.done = done;
            view.total = total;
            // A new stage is told at once; reports within one stage at most every `every`.
            const bool next_stage = stage != view.stage;
            view.stage = std::move(stage);
            const auto now = TaskClock::now();
            if (!reported || next_stage || now - last_sent >= every) {
                reported = true;
                unsent = false;
                last_sent = now;
                payload = job_json(view);
            } else {
                unsent = true;
            }
        }
        if (payload && app) app->emit(kJobProgressEvent, *payload);
    }

    void end(Result<json::Json> outcome) {
        std::optional<json::Json> last_progress;
        json::Json payload;
        {
            std::lock_guard lk(mu);
            if (unsent) last_progress = job_json(view);
            if (outcome) {
                view.state = "done";
                view.result = std::move(*outcome);
            } else {
                // Work that stops on request ends with an error: the request is what it says.
                view.state = cancel ? "cancelled" : "failed";
                view.error = outcome.error().display();
                view.error_code = std::string(outcome.error().code);
                if (!view.error_code.empty()) view.error_params = error_params_json(outcome.error());
            }
            payload = job_json(view);
        }
        if (app) {
            if (last_progress) app->emit(kJobProgressEvent, *last_progress);
            app->emit(kJobFinishedEvent, payload);
        }
        // Whoever waits for the end hears of it after the page has been told.
        {
            std::lock_guard lk(mu);
            told = true;
        }
        ended.notify_all();
    }

    JobView snapshot() const {
        std::lock_guard lk(mu);
        JobView v = view;
        v.cancel_requested = cancel;
        return v;
    }
};

JobBoard::JobBoard(Options options) : options_(options) {}

JobBoard::~JobBoard() {
    std::vector<std::shared_ptr<BackgroundTask>> tasks;
    {
        std::lock_guard lk(mu_);
        for (auto& [id, job] : jobs_) {
            job->cancel = true;
            if (job->task) tasks.push_back(std::move(job->task));
        }
    }
    tasks.clear();  // each handle stops its task and waits for its thread: the work in progress ends first
}

std::string JobBoard::start(const AppState& s, std::string kind, std::optional<std::int64_t> owner, JobWork work) {
    auto job = std::make_shared<Job>();
    job->app = s.app;
    job->owner = owner;
    job->every = options_.progress_every;
    job->view.kind = std::move(kind);
    std::lock_guard lk(mu_);
    job->view.job_id = fmt::format("job-{}", next_id_++);
    const std::string id = job->view.job_id;
    jobs_.emplace(id, job);
    // No line in service_status: a job is followed through its own events.
    job->task = BackgroundTask::start(std::shared_ptr<ServiceStatusBoard>{}, {.name = id},
                                      [this, job, work = std::move(work)](TaskRun&) mutable -> TaskDue {
                                          Result<json::Json> outcome = std::unexpected(make_error(ErrorKind::Other, ""));
                                          {
                                              // What the work holds goes with it, before its end is told.
                                              JobWork run = std::move(work);
                                              try {
                                                  outcome = run(*job);
                                              } catch (const std::exception& e) {
                                                  outcome = std::unexpected(make_error(ErrorKind::Other, e.what()));
                                              }
                                          }
                                          job->end(std::move(outcome));
                                          finished(job);
                                          return std::nullopt;
                                      });
    return id;
}

void JobBoard::finished(const std::shared_ptr<Job>& job) {
    // Jobs pruned here are dropped after the lock: each waits for its thread, which has ended
    // its work and takes no lock of the board.
    std::vector<std::shared_ptr<Job>> dropped;
    {
        std::lock_guard lk(mu_);
        job->over = true;
        std::size_t ended = 0;
        for (const auto& [id, j] : jobs_) ended += j->over ? 1 : 0;
        // The oldest ended jobs go first: ids grow with the start, so the shortest and smallest is
        // oldest. This job stays: its own thread cannot wait for itself.
        while (ended > options_.keep_finished) {
            auto oldest = jobs_.end();
            for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
                if (!it->second->over || it->second == job) continue;
                if (oldest == jobs_.end() || it->first.size() < oldest->first.size() ||
                    (it->first.size() == oldest->first.size() && it->first < oldest->first))
                    oldest = it;
            }
            if (oldest == jobs_.end()) break;
            dropped.push_back(std::move(oldest->second));
            jobs_.erase(oldest);
            --ended;
        }
    }
    for (auto& j : dropped) {
        std::shared_ptr<BackgroundTask> task;
        {
            std::lock_guard lk(mu_);
            task = std::move(j->task);
        }
        task.reset();
    }
}

Result<JobView> JobBoard::view(std::string_view id, std::optional<std::int64_t> viewer) const {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lk(mu_);
        auto it = jobs_.find(id);
        if (it != jobs_.end() && (!it->second->owner || it->second->owner == viewer)) job = it->second;
    }
    if (!job) return std::unexpected(not_found(fmt::format("задание не найдено: {}", id), "jobs", id));
    return job->snapshot();
}

Result<JobView> JobBoard::cancel(std::string_view id, std::optional<std::int64_t> viewer) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lk(mu_);
        auto it = jobs_.find(id);
        if (it != jobs_.end() && (!it->second->owner || it->second->owner == viewer)) job = it->second;
    }
    if (!job) return std::unexpected(not_found(fmt::format("задание не найдено: {}", id), "jobs", id));
    {
        std::lock_guard lk(job->mu);
        if (job->view.state == "running") job->cancel = true;
    }
    return job->snapshot();
}

Result<JobView> JobBoard::wait(std::string_view id, std::chrono::milliseconds timeout) const {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lk(mu_);
        if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
    }
    if (!job) return std::unexpected(not_found(fmt::format("задание не найдено: {}", id), "jobs", id));
    {
        std::unique_lock lk(job->mu);
        job->ended.wait_for(lk, timeout, [&] { return job->told; });
    }
    return job->snapshot();
}

}  // namespace tarvik
