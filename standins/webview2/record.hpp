#pragma once
// The stand-in runtime's record (TESSALINE_WEBVIEW2_RECORD): one JSON object per line, each with
// an "event" member, appended and flushed as it happens so a test can read it while the program runs.
#include <nlohmann/json.hpp>

#include <string>

namespace tessaline::standins::webview2 {

using Json = nlohmann::ordered_json;

void record(const Json& event);
// The scenario file's text (TESSALINE_WEBVIEW2_SCENARIO); empty when unset or unreadable.
std::string scenario_text();

}  // namespace tessaline::standins::webview2
