/*
 * Finds open tasks that are overdue or soon due, turns each into a notice and sends it over the
 * channels it still has to go to. A run has two halves: find_due_tasks reads tasks and log under
 * the database lock, then compose_reminders builds the texts once that lock is gone.
 * check_task_reminders delivers the result itself, while the background task goes through
 * hand_over_task_reminders to the notifier. Both halves share one process-wide zone cache behind a
 * mutex, and both must get the same channel list, because a task's channels travel as bit
 * positions in it.
 */
#include "notify/reminders.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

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

// Reads exactly n ASCII digits starting at `at`: from "2024-05", position 5 and length 2 give 5.
// It checks the bounds itself. After false, out may hold part of a number and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Compares only date and time of day. The daylight flag is left out because local_instant compares
// times built with different flags.
bool same_wall(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Asks mktime with both daylight flags and keeps the answers that turn back into the same wall
// time. When clocks go back from 03:00 (+2) to 02:00 (+1), 02:30 fits both 00:30 and 01:30 UTC,
// and the earlier one is returned.
std::optional<std::time_t> local_instant(const std::tm& wall) {
    std::optional<std::time_t> best;
    for (int dst : {0, 1}) {
        std::tm t = wall;
        t.tm_isdst = dst;
        std::time_t r = std::mktime(&t);
        std::tm back{};
        // mktime shifts a time whose flag does not apply on that date, often by an hour. The way
        // back then shows another wall time, and the candidate is dropped.
        if (!localtime_r(&r, &back) || !same_wall(back, wall)) continue;
        if (!best || r < *best) best = r;
    }
    if (best) return best;
    // The wall time lies in a gap: counted with the offset in force before it.
    for (int dst : {0, 1}) {
        // Flag 0 goes first, as standard time is what normally precedes a jump forward. With 02:00
        // to 03:00 skipped and +1 before it, 02:30 becomes 01:30 UTC, which the new clock shows as
        // 03:30.
        std::tm t = wall;
        t.tm_isdst = dst;
        std::time_t r = std::mktime(&t);
        if (r != -1) return r;
    }
    return std::nullopt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the very end.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, with 1 March as 0. For 1 January the month index is 10, giving
    // (1530 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years; 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // For 1970-01-01 itself: 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Counts the wall time as if it were UTC. Taking the zone's offset away from this gives the real
// instant.
std::int64_t wall_seconds(const std::tm& w) {
    return days_from_civil(w.tm_year + 1900, static_cast<unsigned>(w.tm_mon + 1), static_cast<unsigned>(w.tm_mday)) *
               86400 +
           w.tm_hour * 3600 + w.tm_min * 60 + w.tm_sec;
}

}  // namespace

// The local zone's offsets remembered by the hour for one run: the C library reads the zone
// afresh on every conversion, which would cost more than the queries themselves. An hour in
// which the offset changes (or is not whole) is always asked of the library.
class LocalZone {
public:
    // Turns a wall time into an instant, asking the library only the first time an hour is seen.
    // Later times in that hour subtract the remembered offset.
    std::optional<std::time_t> instant(const std::tm& wall) {
        const std::int64_t secs = wall_seconds(wall);
        // Start of the hour, rounded down before 1970 as well: -1 gives -3600, not 0.
        const std::int64_t hour = secs - secs % 3600 - (secs % 3600 < 0 ? 3600 : 0);
        auto it = by_wall_.find(hour);
        if (it == by_wall_.end()) {
            std::optional<std::int64_t> offset;
            std::tm first = wall, last = wall;
            first.tm_min = first.tm_sec = 0;
            last.tm_min = last.tm_sec = 59;
            auto a = local_instant(first), b = local_instant(last);
            // The hour's first and last second must lie 3599 seconds apart, which shows that one
            // offset fits both. Otherwise an empty offset is stored, and times in this hour go to
            // local_instant each time.
            if (a && b && *b - *a == 3599) offset = hour - *a;
            it = by_wall_.emplace(hour, offset).first;
        }
        if (it->second) return static_cast<std::time_t>(secs - *it->second);
        return local_instant(wall);
    }
    // "%d.%m.%Y %H:%M" in the local zone.
    std::string text(std::time_t t) {
        // The same rounding as in instant(), but the key is a real instant here, so the two maps
        // must not be mixed.
        const std::int64_t hour = t - t % 3600 - (t % 3600 < 0 ? 3600 : 0);
        auto it = by_instant_.find(hour);
        if (it == by_instant_.end()) {
            std::optional<std::int64_t> offset;
            std::tm a{}, b{};
            std::time_t first = static_cast<std::time_t>(hour), last = first + 3599;
            if (localtime_r(&first, &a) && localtime_r(&last, &b) && a.tm_gmtoff == b.tm_gmtoff) offset = a.tm_gmtoff;
            it = by_instant_.emplace(hour, offset).first;
        }
        std::tm lt{};
        if (it->second) {
            // Adding the offset and reading the sum as UTC gives the local clock without a zone
            // lookup: 09:15 UTC with an offset of 10800 prints as 12:15.
            std::time_t shifted = t + static_cast<std::time_t>(*it->second);
            gmtime_r(&shifted, &lt);
        } else {
            localtime_r(&t, &lt);
        }
        return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", lt.tm_mday, lt.tm_mon + 1, lt.tm_year + 1900, lt.tm_hour,
                           lt.tm_min);
    }

    // The process's zone cache, emptied when the zone changes (TZ, or what /etc/localtime is);
    // held by one caller at a time.
    struct Held {
        // The zone may be used only while this lock lives, so a caller keeps the whole Held and
        // not just the reference.
        std::unique_lock<std::mutex> lock;
        LocalZone& zone;
    };
    // The mutex is not recursive: a thread that still has a Held must not call this again. That is
    // why find_due_tasks has to return before compose_reminders takes the cache.
    static Held shared() {
        static std::mutex mu;
        static LocalZone zone;
        std::unique_lock lock(mu);
        std::string key;
        if (const char* tz = std::getenv("TZ")) key = tz;
        struct stat st {};
        if (::stat("/etc/localtime", &st) == 0)
            key += fmt::format("|{}:{}:{}", st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        // Offsets from another zone would give wrong instants, so a changed key drops both maps.
        // The same happens once they hold more than 200,000 hours together, which bounds the
        // memory; last_count is kept.
        if (key != zone.key_ || zone.by_wall_.size() + zone.by_instant_.size() > 200'000) {
            zone.by_wall_.clear();
            zone.by_instant_.clear();
            zone.key_ = std::move(key);
        }
        return Held{std::move(lock), zone};
    }

    // How many tasks the previous run found, to size the next one's list at once.
    std::size_t last_count = 0;

private:
    // Keys are hour starts in seconds, wall time in the first map and UTC in the second. An empty
    // value means the hour was looked at and has no single offset.
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> by_wall_, by_instant_;
    std::string key_;
};

namespace {

// 20 hours: a reminder logged as sent at 09:00 stops counting after 05:00 the next day.
constexpr std::int64_t kDedupeSeconds = 72000;

// A NULL due date fails the TRIM comparison as well, so such tasks are not returned.
constexpr std::string_view kTasksSql =
    "SELECT id, title, due_date FROM tasks\n"
    "         WHERE deleted = 0 AND completed_at IS NULL AND TRIM(due_date) <> ''";
// Only rows with status 'sent' count, so a failed delivery does not hold back the next attempt.
constexpr std::string_view kSentSql =
    "SELECT COUNT(*) FROM notification_log\n"
    "         WHERE kind = ?1 AND entity_type = ?2 AND entity_id = ?3 AND channel = ?4\n"
    "           AND status = 'sent' AND created_at >= ?5";

}  // namespace

// Reads the text by fixed positions, so each part needs its full width: "2024-05-01 9:30" is
// refused. Trailing text that is not a zone makes the whole date unreadable.
std::optional<ReminderTime> read_due_time(std::string_view raw, LocalZone& zone) {
    std::string_view s = raw;
    std::string wide;
    // Due dates are ASCII; other white space at their ends goes the long way.
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
        wide = trim_white(s);
        s = wide;
    }
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    std::tm wall{};
    // These stand when the text ends after the date, so "2024-05-01" is due at 23:59:00.
    int y, mo, d, h = 23, mi = 59, sec = 0;
    // The order matters: the length test has to come before s[4] and s[7] are read.
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    std::size_t at = 10;
    std::optional<int> offset;  // seconds east of UTC
    if (s.size() > 10) {
        if ((s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mi))
            return std::nullopt;
        at = 16;
        sec = 0;
        if (at < s.size() && s[at] == ':') {
            if (!digits(s, at + 1, 2, sec)) return std::nullopt;
            at += 3;
            if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
                // A fraction of a second is skipped and dropped, whatever its length.
                ++at;
                while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            }
        }
        if (at < s.size()) {
            // The zone must follow the time directly, as "Z", "z" or a sign with hh:mm; "+0300" is
            // refused. The size test guards the reads further into the suffix.
            std::string_view suffix = s.substr(at);
            int oh = 0, om = 0;
            if (suffix == "Z" || suffix == "z") {
                offset = 0;
            } else if ((suffix[0] == '+' || suffix[0] == '-') && suffix.size() == 6 && suffix[3] == ':' &&
                       digits(suffix, 1, 2, oh) && digits(suffix, 4, 2, om) && oh <= 23 && om <= 59) {
                // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
                offset = (suffix[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
            } else {
                return std::nullopt;
            }
        }
    }
    // Also protects the month lookup below, which indexes with mo - 1. A second of 60 is let
    // through as a leap second and becomes 59.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    wall.tm_year = y - 1900;
    wall.tm_mon = mo - 1;
    wall.tm_mday = d;
    wall.tm_hour = h;
    wall.tm_min = mi;
    wall.tm_sec = sec == 60 ? 59 : sec;
    // A day the month does not have (31 April) is not a due date.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table gives February 29 days, so the 29th in a common year needs its own test:
    // 2023-02-29 is refused, 2024-02-29 passes.
    if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    std::time_t instant;
    if (offset) {
        // With a written offset the local zone is not asked: 12:00+03:00 becomes 09:00 UTC.
        instant = static_cast<std::time_t>(wall_seconds(wall) - *offset);
    } else {
        auto local = zone.instant(wall);
        if (!local) return std::nullopt;
        instant = *local;
    }
    return std::chrono::system_clock::from_time_t(instant);
}

// Uses a cache of its own for this one call, so it takes no lock and remembers nothing afterwards.
std::optional<ReminderTime> read_due_time(std::string_view text) {
    LocalZone zone;
    return read_due_time(text, zone);
}

std::string local_due_text(ReminderTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &lt);
    return buf;
}

// Walks the open tasks, skips those whose date cannot be read, and returns each task that still
// has a channel to go to. With force the log and the queue are not asked, so each task in range
// gets all the channels up to the 32nd.
Result<std::vector<DueTask>> find_due_tasks(db::Db& db, const NotifySettings& settings,
                                            const std::vector<std::string>& channels, bool force, ReminderTime now,
                                            Notifier* queue) {
    std::vector<DueTask> out;
    if (channels.empty() || (!settings.notify_task_due && !settings.notify_overdue)) return out;
    const ReminderTime horizon = now + std::chrono::hours(settings.remind_hours_before);
    const std::string cutoff = log_cutoff(now, std::chrono::seconds(kDedupeSeconds));
    // Held until the function returns. The callers that lock the database do so before this, so
    // code that needs both must keep that order to avoid a deadlock.
    auto held = LocalZone::shared();
    out.reserve(held.zone.last_count);
    auto tasks = TRY(db.prepare_cached(kTasksSql));
    std::optional<db::Statement> sent;
    while (TRY(tasks.step())) {
        sqlite3_stmt* row = tasks.raw();
        const auto* due_text = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
        if (!due_text) continue;
        auto due = read_due_time(std::string_view(due_text, static_cast<std::size_t>(sqlite3_column_bytes(row, 2))),
                                 held.zone);
        if (!due) continue;
        const bool overdue = *due < now;
        // With 24 hours and now at Monday 10:00, a task due Tuesday 10:00 is taken and one due at
        // 10:01 is not. A task due exactly now counts as due, not overdue. Each kind has its own
        // switch.
        if (overdue ? !settings.notify_overdue : (*due > horizon || !settings.notify_task_due)) continue;
        const std::string_view kind = overdue ? "task_overdue" : "task_due";
        const std::int64_t id = tasks.col_int(0);
        std::uint32_t keep = 0;
        // The mask has 32 bits, so channels past the 32nd are not considered.
        for (std::size_t i = 0; i < channels.size() && i < 32; ++i) {
            if (!force) {
                if (!sent) {
                    // Prepared at the first task that needs it. Type and cutoff are bound just
                    // once, because sqlite3_reset keeps the bindings.
                    sent.emplace(TRY(db.prepare_cached(kSentSql)));
                    sqlite3_bind_text(sent->raw(), 2, "task", 4, SQLITE_STATIC);
                    sqlite3_bind_text(sent->raw(), 5, cutoff.data(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
                }
                // Bound in place: the texts outlive the statement's use, and thousands of counts
                // would otherwise copy them each time.
                sqlite3_stmt* count = sent->raw();
                sqlite3_bind_text(count, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
                sqlite3_bind_int64(count, 3, id);
                sqlite3_bind_text(count, 4, channels[i].data(), static_cast<int>(channels[i].size()), SQLITE_STATIC);
                const bool counted = TRY(sent->step()) && sent->col_int(0) > 0;
                // The statement must be reset before the next pass binds it again; SQLite refuses
                // to bind one that is still being stepped.
                if (int rc = sqlite3_reset(count); rc != SQLITE_OK) return std::unexpected(db::db_error(db.raw(), rc));
                // Asked under the database: a try leaves its row before its key goes.
                if (counted || (queue && queue->queued(kind, "task", id, channels[i]))) continue;
            }
            keep |= 1u << i;
        }
        // A task with no channel left is not listed at all.
        if (keep) out.push_back({id, tasks.col_text(1), *due, overdue, keep});
    }
    held.zone.last_count = out.size();
    return out;
}

// Must get the same channels in the same order as find_due_tasks, since the mask holds only
// positions: a mask of 5 picks channels[0] and channels[2].
std::vector<PlannedReminder> compose_reminders(const std::vector<DueTask>& due,
                                               const std::vector<std::string>& channels) {
    std::vector<PlannedReminder> out;
    out.reserve(due.size());
    auto held = LocalZone::shared();
    for (const auto& t : due) {
        std::string when = held.zone.text(std::chrono::system_clock::to_time_t(t.due));
        std::string body = fmt::format("{}\nСрок: {}\n{}", t.title, when,
                                       t.overdue ? "Задача просрочена — проверьте срок выполнения."
                                                 : "Срок подходит — запланируйте выполнение.");
        Notification n = make_notification(
            t.overdue ? "task_overdue" : "task_due", "task", t.id,
            fmt::format("{}: {}", t.overdue ? "Просрочена задача" : "Скоро срок задачи", t.title), body);
        // Carries the bare title and the due time in RFC 3339 form, apart from the finished
        // Russian text.
        n.data.text = json::dump_compact(json::Json{
            {"task", t.title}, {"due", format_rfc3339(std::chrono::time_point_cast<SysTime::duration>(t.due))}});
        std::vector<std::string> picked;
        for (std::size_t i = 0; i < channels.size() && i < 32; ++i)
            if (t.channels & (1u << i)) picked.push_back(channels[i]);
        out.push_back({std::move(n), std::move(picked)});
    }
    return out;
}

// Passes no queue, so only reminders logged as sent are left out, not those still waiting in a
// notifier.
Result<std::vector<PlannedReminder>> plan_task_reminders(db::Db& db, const NotifySettings& settings,
                                                         const std::vector<std::string>& channels, bool force,
                                                         ReminderTime now) {
    return compose_reminders(TRY(find_due_tasks(db, settings, channels, force, now)), channels);
}

// Force overrides the main switch only: with both kinds of reminder turned off, or no channel
// ready, the run still ends with 0.
Result<std::uint64_t> check_task_reminders(const AppState& s, bool force, ReminderTime now) {
    NotifySettings settings = TRY(load_notify_settings(s.config_path));
    if (!settings.enabled && !force) return 0;
    if (!settings.notify_task_due && !settings.notify_overdue) return 0;
    std::vector<std::string> channels = ready_channels(settings);
    if (channels.empty()) return 0;
    std::vector<DueTask> due;
    {
        // The lock ends with this block, so composing and the slow deliveries run without the
        // database.
        auto db = lock_db(s);
        due = TRY(find_due_tasks(*db, settings, channels, force, now, s.notifier.get()));
    }
    std::vector<PlannedReminder> plan = compose_reminders(due, channels);
    // Every window notice first: none waits for a server another reminder's channel waits on.
    std::vector<bool> reached(plan.size(), false);
    // A task with channels of both sorts is visited in both passes. Its flag is set by any
    // success, so two good deliveries still count as one task.
    for (bool instant : {true, false}) {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            std::vector<std::string> part;
            for (const auto& channel : plan[i].channels)
                if (instant_channel(channel) == instant) part.push_back(channel);
            for (const auto& d : deliver_notification(s, plan[i].notice, settings, part)) reached[i] = reached[i] || d.ok;
        }
    }
    return static_cast<std::uint64_t>(std::ranges::count(reached, true));
}

// Does not look at the main switch itself; the background task checks that before calling. Runs
// without force, so reminders already sent or queued are left out.
Result<std::size_t> hand_over_task_reminders(const AppState& s, const NotifySettings& settings, ReminderTime now) {
    std::vector<std::string> channels = ready_channels(settings);
    std::vector<DueTask> due;
    {
        auto db = lock_db(s);
        due = TRY(find_due_tasks(*db, settings, channels, false, now, s.notifier.get()));
    }
    std::vector<PlannedReminder> plan = compose_reminders(due, channels);
    for (auto& r : plan) {
        // The notice and its channels are moved out, so the plan's entries are spent after this
        // loop and only its size is used.
        if (s.notifier) s.notifier->hand_over(s, std::move(r.notice), std::move(r.channels));
        else (void)deliver_notification(s, r.notice, settings, r.channels);
    }
    // Counts the reminders planned, including any whose direct delivery failed.
    return plan.size();
}

std::shared_ptr<void> start_reminders_task(const AppState& state) {
    struct Memory {
        std::optional<TaskClock::time_point> last_run;
        std::optional<TaskClock::time_point> last_prune;
    };
    // Shared with the callback so that both times last from one run to the next. They start empty,
    // so the first run prunes at once and the interval does not hold back the first check.
    auto memory = std::make_shared<Memory>();
    return BackgroundTask::start(state, {.name = "task_reminders"}, [state, memory](TaskRun& run) -> TaskDue {
        const auto tick = std::chrono::seconds(60);
        const auto mono = TaskClock::now();
        // Comes before the settings are read, so old log rows are pruned even while notifications
        // are off.
        if (!memory->last_prune || mono - *memory->last_prune >= std::chrono::hours(24)) {
            memory->last_prune = mono;
            // This lock must end with the block: hand_over_task_reminders locks the database again
            // further down.
            auto db = lock_db(state);
            (void)prune_logs(*db, log_cutoff(std::chrono::system_clock::now(), kLogKeepAge));
        }
        auto settings = load_notify_settings(state.config_path);
        if (!settings || !settings->enabled) return after(tick);
        // An interval of zero or less is treated as one minute.
        const auto period = std::chrono::minutes(std::max<std::int64_t>(1, settings->check_interval_minutes));
        if (memory->last_run && mono - *memory->last_run < period) return after(tick);
        // Set before the work, so a failed run also waits out the full interval instead of being
        // repeated at the next tick.
        memory->last_run = mono;
        auto handed = hand_over_task_reminders(state, *settings);
        if (!handed) run.note(handed.error().display());
        else run.note(*handed == 0 ? "" : fmt::format("напоминаний: {}", *handed));
        // The task wakes every 60 seconds whatever the interval is, so changed settings are seen
        // at the next tick.
        return after(tick);
    });
}

}  // namespace tarvik::notify
