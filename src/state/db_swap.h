#pragma once
// Swapping the database file under the running program (a restore): the reader pool is drained
// (new readers wait, the leases out finish), the main connection is closed with an empty
// in-memory one standing in, the file is replaced with no connection open on it, then the main
// connection and the readers open on the new file. The file open again is migrated as any file
// the program opens.
#include <filesystem>
#include <functional>

#include "core/error.h"
#include "state/app_state.h"

namespace tarvik {

// `replace` gets the database path and swaps the file there (the -wal and -shm files are its
// business too). Its failure is returned after the file as it then is has been opened again; a
// failure to open leaves the in-memory stand-in in place and is returned, so the caller can put
// its safety copy back and swap again. Never call it holding the database or a reader.
Status swap_database(const AppState& s, const std::function<Status(const std::filesystem::path&)>& replace);

}  // namespace tarvik
