#pragma once
// Everything that must be ready before the first command is served: the data folder and its
// files, the database, the first account, the configuration and the application state.
#include <filesystem>
#include <optional>

#include "state/app_state.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::app {

struct Startup {
    AppState state;
    std::filesystem::path data_dir;
    std::filesystem::path resource_dir;
};

// Runs the start-up steps in order; an error of a step that is not best effort ends the start.
Result<Startup> setup_app(const std::filesystem::path& resource_dir);

// Whether any business table holds a row (deleted ones count too).
Result<bool> database_has_data(db::Db& db);

// Copies the installation's QR files into <data>/qr, never over an existing file; best effort.
void copy_qr_resources(const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir);

}  // namespace tarvik::app
