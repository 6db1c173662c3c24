#pragma once
// The command bodies, grouped by the file that holds them.

#include "call.hpp"

namespace tessaline::desktop::commands {

// app_commands.cpp
InvokeReply app_version(Call& call);
InvokeReply panel_base_url(Call& call);
InvokeReply toggle_window(Call& call);

// store_commands.cpp
InvokeReply secure_get(Call& call);
InvokeReply secure_set(Call& call);
InvokeReply secure_remove(Call& call);
InvokeReply install_id(Call& call);

// autostart_commands.cpp
InvokeReply autostart_enabled(Call& call);
InvokeReply set_autostart(Call& call);

// tunnel_commands.cpp
InvokeReply tunnel_install_config(Call& call);
InvokeReply tunnel_disconnect(Call& call);
InvokeReply tunnel_status(Call& call);

}  // namespace tessaline::desktop::commands
