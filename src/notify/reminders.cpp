#include "notify/reminders.h"

#include <ctime>

#include <fmt/format.h>

#include "core/json.h"

#include "core/locks.h"
#include "core/text.h"
#include "core/time.h"
#include "notify/delivery.h"
#include "notify/logs.h"
#include "state/task.h"

namespace tarvik::notify {

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool same_wall(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

std::optional<std::time_t> local_instant(const std::tm& wall) {
    std::optional<std::time_t> best;
    for (int dst : {0, 1}) {
        std::tm t = wall;
        t.tm_isdst = dst;
        std::time_t r = std::mktime(&t);
        std::tm back{};
        if (!localtime_r(&r, &back) || !same_wall(back, wall)) continue;
        if (!best || r < *best) best = r;
    }
    if (best) return best;
    // The wall time lies in a gap: counted with the offset in force before it.
    for (int dst : {0, 1}) {
        std::tm t = wall;
        t.tm_isdst = dst;
        std::time_t r = std::mktime(&t);
        if (r != -1) return r;
    }
    return std::nullopt;
}

constexpr std::int64_t kDedupeSeconds = 72000;

constexpr std::string_view kTasksSql =
    "SELECT id, title, due_date FROM tasks\n"
    "         WHERE deleted = 0 AND completed_at IS NULL AND TRIM(due_date) <> ''";
constexpr std::string_view kSentSql =
    "SELECT COUNT(*) FROM notification_log\n"
    "         WHERE kind = ?1 AND entity_type = ?2 AND entity_id = ?3 AND channel = ?4\n"
    "           AND status = 'sent' AND created_at >= ?5";

}  // namespace

std::optional<ReminderTime> read_due_time(std::string_view raw) {
    std::string s = trim_white(raw);
    for (char& ch : s)
        if (ch == ' ') ch = 'T';
    std::tm wall{};
    int y, mo, d, h = 23, mi = 59, sec = 0;
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    std::size_t at = 10;
    std::optional<int> offset;  // seconds east of UTC
    if (s.size() > 10) {
        if (s[10] != 'T' || !digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mi))
            return std::nullopt;
        at = 16;
        sec = 0;
        if (at < s.size() && s[at] == ':') {
            if (!digits(s, at + 1, 2, sec)) return std::nullopt;
            at += 3;
            if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
                ++at;
                while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            }
        }
        if (at < s.size()) {
            std::string_view zone = std::string_view(s).substr(at);
            int oh = 0, om = 0;
            if (zone == "Z" || zone == "z") {
                offset = 0;
            } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':' &&
                       digits(zone, 1, 2, oh) && digits(zone, 4, 2, om) && oh <= 23 && om <= 59) {
                offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
            } else {
                return std::nullopt;
            }
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    wall.tm_year = y - 1900;
    wall.tm_mon = mo - 1;
    wall.tm_mday = d;
    wall.tm_hour = h;
    wall.tm_min = mi;
    wall.tm_sec = sec == 60 ? 59 : sec;
    // A day the month does not have (31 April) is not a due date.
    {
        std::tm probe = wall;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        std::time_t t = timegm(&probe);
        std::tm back{};
        gmtime_r(&t, &back);
        if (back.tm_mday != d || back.tm_mon != mo - 1) return std::nullopt;
    }
    std::time_t instant;
    if (offset) {
        instant = timegm(&wall) - *offset;
    } else {
        auto local = local_instant(wall);
        if (!local) return std::nullopt;
        instant = *local;
    }
    return std::chrono::system_clock::from_time_t(instant);
}

std::string local_due_text(ReminderTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &lt);
    return buf;
}

Result<std::vector<PlannedReminder>> plan_task_reminders(db::Db& db, const NotifySettings& settings,
                                                         const std::vector<std::string>& channels, bool force,
                                                         ReminderTime now) {
    std::vector<PlannedReminder> out;
    if (channels.empty() || (!settings.notify_task_due && !settings.notify_overdue)) return out;
    const ReminderTime horizon = now + std::chrono::hours(settings.remind_hours_before);
    const std::string cutoff = log_cutoff(now, std::chrono::seconds(kDedupeSeconds));
    auto tasks = TRY(db.prepare_cached(kTasksSql));
    std::optional<db::Statement> sent;
    while (TRY(tasks.step())) {
        std::int64_t id = tasks.col_int(0);
        auto due = read_due_time(tasks.col_text(2));
        if (!due) continue;
        const bool overdue = *due < now;
        if (overdue ? !settings.notify_overdue : (*due > horizon || !settings.notify_task_due)) continue;
        const std::string_view kind = overdue ? "task_overdue" : "task_due";
        std::vector<std::string> keep;
        for (const auto& channel : channels) {
            if (!force) {
                if (!sent) sent.emplace(TRY(db.prepare_cached(kSentSql)));
                TRY(sent->reset());
                sent->bind_all(kind, "task", id, channel, cutoff);
                if (!TRY(sent->step())) continue;
                if (sent->col_int(0) > 0) continue;
            }
            keep.push_back(channel);
        }
        if (keep.empty()) continue;
        std::string title = tasks.col_text(1);
        std::string when = local_due_text(*due);
        std::string body = fmt::format("{}\nСрок: {}\n{}", title, when,
                                       overdue ? "Задача просрочена — проверьте срок выполнения."
                                               : "Срок подходит — запланируйте выполнение.");
        Notification n = make_notification(kind, "task", id,
                                           fmt::format("{}: {}", overdue ? "Просрочена задача" : "Скоро срок задачи",
                                                       title),
                                           body);
        n.data.text = json::dump_compact(json::Json{
            {"task", title}, {"due", format_rfc3339(std::chrono::time_point_cast<SysTime::duration>(*due))}});
        out.push_back({std::move(n), std::move(keep)});
    }
    return out;
}

Result<std::uint64_t> check_task_reminders(const AppState& s, bool force, ReminderTime now) {
    NotifySettings settings = TRY(load_notify_settings(s.config_path));
    if (!settings.enabled && !force) return 0;
    if (!settings.notify_task_due && !settings.notify_overdue) return 0;
    std::vector<std::string> channels = ready_channels(settings);
    if (channels.empty()) return 0;
    std::vector<PlannedReminder> plan;
    {
        auto db = lock_db(s);
        plan = TRY(plan_task_reminders(*db, settings, channels, force, now));
    }
    std::uint64_t delivered = 0;
    for (const auto& r : plan) {
        auto results = deliver_notification(s, r.notice, settings, r.channels);
        for (const auto& d : results)
            if (d.ok) {
                ++delivered;
                break;
            }
    }
    return delivered;
}

std::shared_ptr<void> start_reminders_task(const AppState& state) {
    struct Memory {
        std::optional<TaskClock::time_point> last_run;
        std::optional<TaskClock::time_point> last_prune;
    };
    auto memory = std::make_shared<Memory>();
    return BackgroundTask::start(state, {.name = "task_reminders"}, [state, memory](TaskRun& run) -> TaskDue {
        const auto tick = std::chrono::seconds(60);
        const auto mono = TaskClock::now();
        if (!memory->last_prune || mono - *memory->last_prune >= std::chrono::hours(24)) {
            memory->last_prune = mono;
            auto db = lock_db(state);
            (void)prune_logs(*db, log_cutoff(std::chrono::system_clock::now(), kLogKeepAge));
        }
        auto settings = load_notify_settings(state.config_path);
        if (!settings || !settings->enabled) return after(tick);
        const auto period = std::chrono::minutes(std::max<std::int64_t>(1, settings->check_interval_minutes));
        if (memory->last_run && mono - *memory->last_run < period) return after(tick);
        memory->last_run = mono;
        std::vector<std::string> channels = ready_channels(*settings);
        std::vector<PlannedReminder> plan;
        {
            auto db = lock_db(state);
            auto planned = plan_task_reminders(*db, *settings, channels, false, std::chrono::system_clock::now());
            if (!planned) {
                run.note(planned.error().display());
                return after(tick);
            }
            plan = std::move(*planned);
        }
        run.note(plan.empty() ? "" : fmt::format("напоминаний: {}", plan.size()));
        for (auto& r : plan) {
            if (state.notifier) state.notifier->hand_over(state, std::move(r.notice), std::move(r.channels));
            else (void)deliver_notification(state, r.notice, *settings, r.channels);
        }
        return after(tick);
    });
}

}  // namespace tarvik::notify
