// Writers of both directions: keys in their fixed order, nulls written, compact.

#include <fmt/format.h>

#include "tessaline/common/json_writer.hpp"
#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

// Merges lambdas into one visitor for std::visit. Each variant alternative needs exactly one
// matching lambda, or the call does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The key is written raw without escaping; every caller in this file passes a fixed literal.
void append_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":";
}

void append_tag(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  json::append_string(out, value);
}

// An empty optional is written as null instead of being left out, so every key appears in the
// output.
template <class T>
void append_optional_number(std::string& out, const std::optional<T>& value) {
  if (value) {
    fmt::format_to(std::back_inserter(out), "{}", *value);
  } else {
    out += "null";
  }
}

}  // namespace

// Writes the four snapshot keys with no braces and no leading comma. The caller adds the comma
// after its tag and closes the object.
void append_snapshot_fields(std::string& out, const StatusSnapshot& snapshot) {
  out += "\"state\":";
  json::append_string(out, state_name(snapshot.state));
  out += ",\"active\":";
  if (snapshot.active) {
    json::append_string(out, *snapshot.active);
  } else {
    out += "null";
  }
  out += ",\"since_unix\":";
  append_optional_number(out, snapshot.since_unix);
  out += ",\"last_handshake_unix\":";
  append_optional_number(out, snapshot.last_handshake_unix);
}

// rtt_ms comes last so its optional value can follow the formatted byte counts. For example, 10,
// 20 and no rtt give "rx_bytes":10,"tx_bytes":20,"rtt_ms":null.
void append_stats_fields(std::string& out, const event::Stats& stats) {
  fmt::format_to(std::back_inserter(out), "\"rx_bytes\":{},\"tx_bytes\":{},\"rtt_ms\":", stats.rx_bytes,
                 stats.tx_bytes);
  append_optional_number(out, stats.rtt_ms);
}

namespace {

void append_request(std::string& out, const Request& request) {
  out.push_back('{');
  std::visit(Overloaded{
                 [&](const request::Hello&) { append_tag(out, "op", "hello"); },
                 [&](const request::Disconnect&) { append_tag(out, "op", "disconnect"); },
                 [&](const request::Status&) { append_tag(out, "op", "status"); },
                 [&](const request::Shutdown&) { append_tag(out, "op", "shutdown"); },
                 [&](const request::SetKillSwitch& r) {
                   append_tag(out, "op", "set_kill_switch");
                   // The boolean is written as literal text together with its key and leading
                   // comma.
                   out += r.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
                 },
                 [&](const request::Connect& r) {
                   append_tag(out, "op", "connect");
                   out += ",\"tunnel\":{";
                   // The tunnel object is itself tagged by "type", and only "wire_guard" is ever
                   // written.
                   append_tag(out, "type", "wire_guard");
                   out += ",\"flavor\":";
                   json::append_string(out, flavor_name(r.tunnel.flavor));
                   out += ",\"name\":";
                   json::append_string(out, r.tunnel.name);
                   out += ",\"conf\":";
                   json::append_string(out, r.tunnel.conf);
                   out += ",\"panel_host\":";
                   // A missing panel_host is written as null; the client reader tests accept null
                   // and an absent key alike as no host.
                   if (r.tunnel.panel_host) {
                     json::append_string(out, *r.tunnel.panel_host);
                   } else {
                     out += "null";
                   }
                   // Closes only the tunnel object; the request object is closed by the push after
                   // std::visit.
                   out.push_back('}');
                 },
             },
             request);
  out.push_back('}');
}

void append_response(std::string& out, const Response& response) {
  out.push_back('{');
  std::visit(Overloaded{
                 [&](const response::Ok&) { append_tag(out, "op", "ok"); },
                 [&](const response::Hello& r) {
                   append_tag(out, "op", "hello");
                   out += ",\"version\":";
                   json::append_string(out, r.version);
                 },
                 [&](const response::Status& r) {
                   append_tag(out, "op", "status");
                   out.push_back(',');
                   append_snapshot_fields(out, r.snapshot);
                 },
                 [&](const response::Error& r) {
                   append_tag(out, "op", "error");
                   out += ",\"message\":";
                   json::append_string(out, r.message);
                 },
             },
             response);
  out.push_back('}');
}

void append_event(std::string& out, const Event& event) {
  out.push_back('{');
  std::visit(Overloaded{
                 [&](const event::StateChanged& e) {
                   append_tag(out, "event", "state_changed");
                   out.push_back(',');
                   append_snapshot_fields(out, e.snapshot);
                 },
                 [&](const event::Stats& e) {
                   append_tag(out, "event", "stats");
                   out.push_back(',');
                   append_stats_fields(out, e);
                 },
             },
             event);
  out.push_back('}');
}

}  // namespace

std::string format_client_message(const ClientMessage& message) {
  // Tag and request_id come first, e.g. request_id 7 with Status gives
  // {"kind":"request","request_id":7,"request":{"op":"status"}}.
  std::string out = "{\"kind\":\"request\",\"request_id\":";
  fmt::format_to(std::back_inserter(out), "{}", message.request_id);
  out += ",\"request\":";
  append_request(out, message.request);
  out.push_back('}');
  return out;
}

std::string format_server_message(const ServerMessage& message) {
  std::string out;
  std::visit(Overloaded{
                 [&](const server::Response& m) {
                   out = "{\"kind\":\"response\",\"request_id\":";
                   fmt::format_to(std::back_inserter(out), "{}", m.request_id);
                   out += ",\"response\":";
                   append_response(out, m.response);
                 },
                 [&](const server::Event& m) {
                   // An event carries no request_id, and the server reader looks only for the
                   // "event" key here.
                   out = "{\"kind\":\"event\",\"event\":";
                   append_event(out, m.event);
                 },
             },
             message);
  // Each branch replaced out with its own opening, so this one brace closes the outer object in
  // both cases.
  out.push_back('}');
  return out;
}

}  // namespace tessaline::protocol
