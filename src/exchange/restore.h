#pragma once
// Putting a copy from the backups folder in place of the live database while the program runs.
//
// The copy is opened read-only and defensively, must pass integrity_check and carry this
// program's schema at a version it knows; it is then copied beside the database, migrated
// there and made ready for synchronisation (below) before anything live is touched, so a copy
// that cannot be used changes nothing. The swap (state/db_swap.h) then takes the live file's
// safety copy with the online backup while no connection is open on it, and renames the
// prepared file over it: a kill at any moment leaves one whole database, the old or the new.
//
// Synchronisation after a restore: the copy's pull cursors are dropped, so every peer sends
// everything again and rows newer than the copy come back (the newer change wins), and the
// change counter continues above the highest number the live file had handed out, so a peer
// whose cursor stands past the copy's numbers still receives every later change. The device
// id is in the configuration and stays.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "db/connection.h"
#include "state/app_state.h"
#include "state/jobs.h"

namespace tarvik::exchange {

// A copy opened read-only with the defences (no trusted schema, defensive mode, query only),
// checked whole by integrity_check and for this program's schema at a known version.
Result<db::Db> open_checked_copy(const std::filesystem::path& file);

// The command's work: `path` as the page shows it. Nothing changes unless the copy is usable;
// a failure after the swap began puts the safety copy back and names it. With a job, it reports
// its four steps ("verifying", "preparing", "safety", "swapping") and a cancel stops it before
// the file is replaced, leaving the database and the copies as they were.
Status restore_database(const AppState& s, const std::string& path, JobControl* job = nullptr);

}  // namespace tarvik::exchange
