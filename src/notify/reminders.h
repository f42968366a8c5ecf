#pragma once
// Task reminders: open tasks coming due within the settings' hours ("task_due") or past due
// ("task_overdue"), each over the ready channels not already sent over in the last 20 hours.
// The database is held only to read the tasks and the log; delivery comes after.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "notify/settings.h"
#include "state/app_state.h"
#include "state/notifier.h"

namespace tarvik::notify {

using ReminderTime = std::chrono::system_clock::time_point;

// A due date as tasks keep it: "YYYY-MM-DD" (due at 23:59), or with a time of day after "T"
// or a blank (seconds optional). Without a zone it is a wall-clock time of the local zone (TZ):
// in a clock set back the earlier of the two instants, in a gap skipped by a clock set forward
// the instant as the offset before the gap counts it. "Z" or "+hh:mm" is taken as written.
std::optional<ReminderTime> read_due_time(std::string_view text);
// "%d.%m.%Y %H:%M" in the local zone.
std::string local_due_text(ReminderTime t);

// The local zone's offsets kept for one run (they are costly to ask for each task).
class LocalZone;
std::optional<ReminderTime> read_due_time(std::string_view text, LocalZone& zone);

struct PlannedReminder {
    Notification notice;
    std::vector<std::string> channels;
};

// A task a reminder is due for, and which of the channels (bit i: channels[i]) it goes over.
struct DueTask {
    std::int64_t id = 0;
    std::string title;
    ReminderTime due;
    bool overdue = false;
    std::uint32_t channels = 0;
};

// The part under the database: one query for the open tasks and, without `force`, one log
// count per task due and channel; a reminder still waiting or being tried again in `queue`
// counts as sent.
Result<std::vector<DueTask>> find_due_tasks(db::Db& db, const NotifySettings& settings,
                                            const std::vector<std::string>& channels, bool force, ReminderTime now,
                                            Notifier* queue = nullptr);
// Their notices (Russian texts for e-mail and Telegram, the values for the page), composed
// after the database is given back.
std::vector<PlannedReminder> compose_reminders(const std::vector<DueTask>& due,
                                               const std::vector<std::string>& channels);
// Both in one.
Result<std::vector<PlannedReminder>> plan_task_reminders(db::Db& db, const NotifySettings& settings,
                                                         const std::vector<std::string>& channels, bool force,
                                                         ReminderTime now);

// A whole run, delivered here and now: the number of tasks delivered over at least one channel.
// Without `force` nothing is sent while notifications are switched off.
Result<std::uint64_t> check_task_reminders(const AppState& s, bool force,
                                           ReminderTime now = std::chrono::system_clock::now());

// One run of the background task: the reminders due now handed to the state's notifier (or,
// without one, delivered here); how many were handed over.
Result<std::size_t> hand_over_task_reminders(const AppState& s, const NotifySettings& settings,
                                             ReminderTime now = std::chrono::system_clock::now());

// The background task "task_reminders": every minute it reads the settings and, while they are
// on and their interval has passed since the previous run began, plans a run and hands the
// reminders to the notifier (which tries a transient failure again). Prunes old log rows daily.
std::shared_ptr<void> start_reminders_task(const AppState& s);

}  // namespace tarvik::notify
