#pragma once
#include "ops/fwd.h"

namespace tarvik::exchange {

// backup_db, list_backups, delete_backup and restore_backup.
void register_backup_operations(ops::Registry& r);

}  // namespace tarvik::exchange
