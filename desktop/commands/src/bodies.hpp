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

// tunnel_commands.cpp: handed on to the tunnel-service client, answered when it replies.
void tunnel_install_config(Call& call, Responder respond);
void tunnel_disconnect(Call& call, Responder respond);
void tunnel_status(Call& call, Responder respond);

}  // namespace tessaline::desktop::commands
