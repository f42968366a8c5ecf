#include "app/commands.h"

#include "access/commands.h"
#include "clients/commands.h"
#include "shell/builtin_commands.h"
#include "users/commands.h"

namespace tarvik::app {

std::shared_ptr<shell::CommandRegistry> build_command_registry() {
    auto r = std::make_shared<shell::CommandRegistry>();
    shell::register_builtin_commands(*r);
    users::register_users_commands(*r);
    clients::register_clients_commands(*r);
    access::register_access_commands(*r);
    return r;
}

}  // namespace tarvik::app
