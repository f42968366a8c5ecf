#pragma once
// Everything that must be ready before the first command is served: the data folder and its
// files, the database, the first account, the configuration and the application state.
#include <filesystem>
#include <memory>
#include <optional>

#include "state/app_state.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::app {

struct Startup {
    AppState state;
    std::filesystem::path data_dir;
    std::filesystem::path resource_dir;
    // This process's share of the data folder (a shared flock on it) for as long as it runs: a
    // later start cleans up what was left half-done only when no other process holds one.
    std::shared_ptr<void> folder_share;
};

// Runs the start-up steps in order; an error of a step that is not best effort ends the start.
Result<Startup> setup_app(const std::filesystem::path& resource_dir);

// Takes the data folder for this process; when no other process of the installation runs,
// first removes what a copy, a restore or a settings save cut short left behind. Io error
// naming a file that could not be removed.
Result<std::shared_ptr<void>> take_data_folder(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& db_path);

// A zero-length database where an installation was (its configuration or key beside it) is
// lost data, never a new start: refused with a message saying what to do.
Status refuse_emptied_database(const std::filesystem::path& data_dir, const std::filesystem::path& db_path);

// Whether any business table holds a row (deleted ones count too).
Result<bool> database_has_data(db::Db& db);

// Copies the installation's QR files into <data>/qr, never over an existing file; best effort.
void copy_qr_resources(const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir);

}  // namespace tarvik::app
