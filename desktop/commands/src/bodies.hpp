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

// session_commands.cpp
InvokeReply current_session(Call& call);
InvokeReply load_persisted_session(Call& call);
InvokeReply sign_out(Call& call);
InvokeReply last_email(Call& call);

// login_commands.cpp
InvokeReply login(Call& call);
InvokeReply validate_session(Call& call);

// device_commands.cpp
InvokeReply list_devices(Call& call);
InvokeReply create_device(Call& call);

// region_connect.cpp: panel calls on a worker, then the connect handed on to the tunnel-service client.
void connect_to_region(Call& call, Responder respond);

// probe_command.cpp
InvokeReply probe_endpoints(Call& call);

// plan_commands.cpp
InvokeReply list_plans(Call& call);
InvokeReply subscribe(Call& call);
InvokeReply get_branding(Call& call);

// message_commands.cpp
InvokeReply list_notifications(Call& call);
InvokeReply mark_notification_read(Call& call);
InvokeReply mark_all_notifications_read(Call& call);
InvokeReply list_support_messages(Call& call);
InvokeReply send_support_message(Call& call);

}  // namespace tessaline::desktop::commands
