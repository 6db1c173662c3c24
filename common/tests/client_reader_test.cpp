/*
 * Tests parse_client_message on whole lines. Parameterised suites check that accepted lines give
 * the expected ClientMessage, and that rejected lines give exactly the expected first fault, for
 * both protocol rules and JSON syntax. Further tests check the nesting limit, including input far
 * deeper than any call stack could follow. Others check that fault texts hold no piece of the
 * line, stay short whatever the line holds, and never echo configuration text.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessaline/common/pipe_codec.hpp"

namespace tessaline::protocol {
namespace {

// One accepted line and the message it must read as; the two are compared with ClientMessage's
// operator==.
struct Accepted {
  std::string line;
  ClientMessage expected;
};

// Builds a TunnelConfig from its fields in declaration order, which keeps the expected values
// short.
TunnelConfig config(Flavor flavor, std::string name, std::string conf, std::optional<std::string> host) {
  return TunnelConfig{flavor, std::move(name), std::move(conf), std::move(host)};
}

// Each parameter is a separate test case, so one failing line does not hide the others.
class ClientReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ClientReaderAccepts, ReadsTheMessage) {
  auto result = parse_client_message(GetParam().line);
  // The fault text is printed on failure so a wrongly rejected line shows why.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ClientReaderAccepts,
    testing::Values(
        Accepted{R"({"kind":"request","request_id":1,"request":{"op":"hello"}})", {1, request::Hello{}}},
        Accepted{R"({"request_id":3,"request":{"op":"status"},"kind":"request"})", {3, request::Status{}}},
        Accepted{R"({"kind":"request","request_id":1,"request":{"op":"hello","enabled":true}})", {1, request::Hello{}}},
        Accepted{R"({"kind":"request","request_id":0,"request":{"op":"disconnect"}})", {0, request::Disconnect{}}},
        Accepted{R"({"kind":"request","request_id":18446744073709551615,"request":{"op":"shutdown"}})",
                 {18446744073709551615ull, request::Shutdown{}}},
        Accepted{R"({"kind":"request","request_id":5,"request":{"enabled":false,"op":"set_kill_switch"}})",
                 {5, request::SetKillSwitch{false}}},
        Accepted{" \t{ \"kind\" : \"request\" , \"request_id\" : 2 , \"request\" : { \"op\" : \"status\" } }\r\n ",
                 {2, request::Status{}}},
        // unknown keys at every level, repeated as often as they like
        Accepted{R"({"x":1,"x":[{}],"kind":"request","request_id":7,"kind2":null,"request":{"op":"connect","y":2,)"
                 R"("tunnel":{"type":"wire_guard","z":{},"flavor":"amnezia","name":"Tokyo","conf":"[Interface]\n",)"
                 R"("panel_host":"panel.example"}}})",
                 {7, request::Connect{config(Flavor::Amnezia, "Tokyo", "[Interface]\n", "panel.example")}}},
        Accepted{R"({"kind":"request","request_id":8,"request":{"op":"connect","tunnel":)"
                 R"({"flavor":"standard","name":"a","conf":"c","type":"wire_guard"}}})",
                 {8, request::Connect{config(Flavor::Standard, "a", "c", std::nullopt)}}},
        Accepted{R"({"kind":"request","request_id":9,"request":{"op":"connect","tunnel":)"
                 R"({"type":"wire_guard","flavor":"standard","name":"a","conf":"c","panel_host":null}}})",
                 {9, request::Connect{config(Flavor::Standard, "a", "c", std::nullopt)}}},
        Accepted{R"({"kind":"request","request_id":9,"request":{"op":"connect","tunnel":)"
                 R"({"type":"wire_guard","flavor":"standard","name":"a","conf":"c","panel_host":""}}})",
                 {9, request::Connect{config(Flavor::Standard, "a", "c", "")}}},
        // any JSON number where the value is ignored, also one no double holds
        Accepted{R"({"kind":"request","x":1e-400,"request_id":4,"y":[1e400,-0.0,123456789012345678901234567890],)"
                 R"("request":{"op":"status","z":-1E+400}})",
                 {4, request::Status{}}},
        // every escape JSON allows, surrogate pair included
        Accepted{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":)"
                 R"({"type":"wire_guard","flavor":"standard","name":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t","conf":""}}})",
                 {1, request::Connect{config(Flavor::Standard, "\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t", "",
                                             std::nullopt)}}}));

// A rejected line and the exact fault text it must produce.
struct Rejected {
  std::string line;
  std::string error;
};

class ClientReaderRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ClientReaderRejects, ReportsTheFirstFault) {
  auto result = parse_client_message(GetParam().line);
  // The line is printed on failure, since an accepted line has no error text to show.
  ASSERT_FALSE(result.has_value()) << GetParam().line;
  // The comparison is exact, so any change in fault wording must be made here too.
  EXPECT_EQ(result.error(), GetParam().error);
}

// Variant names are compared case-sensitively, so Request, Hello and Standard fail. A number one
// above the u64 range is reported as floating point, not as too large. A non-object where an
// object is expected names the internally tagged enum that was wanted. A non-string tag is a type
// fault against "variant identifier".
INSTANTIATE_TEST_SUITE_P(
    ProtocolRules, ClientReaderRejects,
    testing::Values(
        Rejected{R"({"kind":"Request","request_id":1,"request":{"op":"hello"}})",
                 "unknown variant, expected `request`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"Hello"}})",
                 "unknown variant, expected one of `hello`, `connect`, `disconnect`, `status`, `shutdown`, "
                 "`set_kill_switch`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                 R"("flavor":"Standard","name":"a","conf":"c"}}})",
                 "unknown variant, expected `standard` or `amnezia`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                 R"("flavor":"wireguard","name":"a","conf":"c"}}})",
                 "unknown variant, expected `standard` or `amnezia`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wg",)"
                 R"("flavor":"standard","name":"a","conf":"c"}}})",
                 "unknown variant, expected `wire_guard`"},
        Rejected{R"({"request_id":1,"request":{"op":"hello"}})", "missing field `kind`"},
        Rejected{R"({"kind":"request","request":{"op":"hello"}})", "missing field `request_id`"},
        Rejected{R"({"kind":"request","request_id":1})", "missing field `request`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{}})", "missing field `op`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"set_kill_switch"}})", "missing field `enabled`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect"}})", "missing field `tunnel`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                 R"("flavor":"standard","name":"a"}}})",
                 "missing field `conf`"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"status","op":"status"}})",
                 "duplicate field `op`"},
        Rejected{R"({"kind":"request","kind":"request","request_id":1,"request":{"op":"status"}})",
                 "duplicate field `kind`"},
        Rejected{R"({"kind":"request","request_id":1,"request_id":2,"request":{"op":"status"}})",
                 "duplicate field `request_id`"},
        Rejected{R"({"kind":"request","request_id":-1,"request":{"op":"status"}})",
                 "invalid value: negative integer, expected u64"},
        Rejected{R"({"kind":"request","request_id":1.0,"request":{"op":"status"}})",
                 "invalid type: floating point, expected u64"},
        Rejected{R"({"kind":"request","request_id":"1","request":{"op":"status"}})",
                 "invalid type: string, expected u64"},
        Rejected{R"({"kind":"request","request_id":18446744073709551616,"request":{"op":"status"}})",
                 "invalid type: floating point, expected u64"},
        Rejected{R"({"kind":"request","request_id":null,"request":{"op":"status"}})",
                 "invalid type: null, expected u64"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"set_kill_switch","enabled":"true"}})",
                 "invalid type: string, expected a boolean"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                 R"("flavor":"standard","name":5,"conf":"c"}}})",
                 "invalid type: integer, expected a string"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard",)"
                 R"("flavor":1,"name":"a","conf":"c"}}})",
                 "invalid type: integer, expected string or map"},
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":[]}})",
                 "invalid type: sequence, expected internally tagged enum TunnelConfig"},
        Rejected{R"({"kind":"request","request_id":1,"request":"hello"})",
                 "invalid type: string, expected internally tagged enum Request"},
        Rejected{R"([1,2])", "invalid type: sequence, expected internally tagged enum ClientMessage"},
        Rejected{R"({"kind":0,"request_id":1,"request":{"op":"hello"}})",
                 "invalid type: integer, expected variant identifier"}));

// Syntax faults carry a 1-based line and column: the offending character's column, or the last one
// read when input ends. `{"kind":"request"` is 17 characters, so EOF is at column 17. The first
// object of the trailing-characters line is 58 characters, so the second one starts at column 59.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ClientReaderRejects,
    testing::Values(
        Rejected{R"({"kind":"request","request_id":1,"request":{"op":"hello"}}{"kind":"request","request_id":2,)"
                 R"("request":{"op":"hello"}})",
                 "trailing characters at line 1 column 59"},
        Rejected{"   ", "EOF while parsing a value at line 1 column 3"},
        Rejected{R"({"kind":"request")", "EOF while parsing an object at line 1 column 17"},
        Rejected{R"({"kind":"req)", "EOF while parsing a string at line 1 column 12"},
        Rejected{R"({"a":tru})", "expected ident at line 1 column 9"},
        Rejected{R"({"a":01})", "invalid number at line 1 column 7"},
        Rejected{R"({"a":1,})", "trailing comma at line 1 column 8"},
        Rejected{R"({"a" 1})", "expected `:` at line 1 column 6"},
        Rejected{"{\"a\":\"x\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        Rejected{R"({"a":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 13"},
        Rejected{R"({"a":"\q"})", "invalid escape at line 1 column 8"},
        Rejected{R"({"a":1.})", "invalid number at line 1 column 8"},
        Rejected{R"({"a":-})", "invalid number at line 1 column 7"}));

// Builds depth levels of nested arrays, e.g. nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ClientReaderDepth, AcceptsDepth127AndRejectsDepth128EvenUnderAnIgnoredKey) {
  // the outer object counts as the first level
  auto line = [](int inner) {
    // The arrays sit under x, a key the reader ignores, so the depth limit must hold even where
    // values are otherwise skipped.
    return R"({"kind":"request","request_id":1,"x":)" + nested(inner) + R"(,"request":{"op":"hello"}})";
  };
  // 126 arrays plus the outer object make 127 levels and are accepted; 127 arrays make 128 and are
  // rejected.
  auto ok = parse_client_message(line(126));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto deep = parse_client_message(line(127));
  ASSERT_FALSE(deep.has_value());
  // Only the start of the text is checked, which leaves the reported position free.
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
}

TEST(ClientReaderDepth, VeryDeepInputFailsWithoutExhaustingTheStack) {
  // A million levels would overflow a recursive descent, so this fails rather than crashes only if
  // depth is cut off early.
  auto result = parse_client_message(nested(1'000'000));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("recursion limit exceeded"));
}

// The service logs these texts: no piece of the line may reach them, whichever key a hostile
// value sits under, and a value with a line break or escape bytes must not reach them either.
TEST(ClientReaderErrors, NameTheFaultButNeverAValue) {
  // JSON escapes: the value holds a line feed and an escape byte once read.
  const std::string value = R"(PrivateKey = c2VjcmV0\n2026-01-01T00:00:00Z ERROR tessaline_tunneld: forged\u001b[31m)";
  // Wraps the raw value in quotes so it becomes a JSON string whose escapes the reader decodes.
  const std::string quoted = "\"" + value + "\"";
  const std::string connect_with = R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":)";
  // Each line puts the hostile value under a different key with the wrong kind: tunnel, flavor,
  // type, name (with a mistyped conf), kind, request_id, op and enabled. The last two lines add a
  // negative and a floating-point request_id whose digits must not appear either.
  const std::string lines[] = {
      R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":)" + quoted + "}}",
      connect_with + R"({"type":"wire_guard","flavor":)" + quoted + R"(,"name":"a","conf":"c"}}})",
      connect_with + R"({"type":)" + quoted + R"(,"flavor":"standard","name":"a","conf":"c"}}})",
      connect_with + R"({"type":"wire_guard","flavor":"standard","name":)" + quoted + R"(,"conf":5}}})",
      R"({"kind":)" + quoted + R"(,"request_id":1,"request":{"op":"hello"}})",
      R"({"kind":"request","request_id":)" + quoted + R"(,"request":{"op":"hello"}})",
      R"({"kind":"request","request_id":1,"request":{"op":)" + quoted + "}}",
      R"({"kind":"request","request_id":1,"request":{"op":"set_kill_switch","enabled":)" + quoted + "}}",
      R"({"kind":"request","request_id":-123456789,"request":{"op":"hello"}})",
      R"({"kind":"request","request_id":1.5e300,"request":{"op":"hello"}})",
  };
  for (const auto& line : lines) {
    auto result = parse_client_message(line);
    ASSERT_FALSE(result.has_value()) << line;
    for (const char* piece : {"c2VjcmV0", "forged", "\n", "\x1b", "\\u", "123456789", "1.5", "e300"}) {
      EXPECT_EQ(result.error().find(piece), std::string::npos) << result.error();
    }
  }
}

// A value of a megabyte under a key gives a short text, not one that grows with the value.
TEST(ClientReaderErrors, StayShortWhateverTheLineHolds) {
  // A million DEL bytes are legal inside a JSON string, since only U+0000 to U+001F are rejected
  // there. The fault must therefore come from the type or variant check, not from syntax.
  const std::string huge(1'000'000, '\x7f');
  for (const auto& line : {R"({"kind":"request","request_id":")" + huge + R"(","request":{"op":"hello"}})",
                           R"({"kind":"request","request_id":1,"request":{"op":")" + huge + R"("}})"}) {
    auto result = parse_client_message(line);
    ASSERT_FALSE(result.has_value());
    // Only the first 200 bytes are printed on failure, so a long fault text cannot flood the test
    // log.
    EXPECT_LT(result.error().size(), 200u) << result.error().substr(0, 200);
  }
}

TEST(ClientReaderErrors, NeverEchoTheConfigurationText) {
  const std::string secret = "PrivateKey = c2VjcmV0c2VjcmV0";
  // Three broken lines carry the secret inside conf. The first is cut off before the closing
  // quote, the second has a control byte inside the string, and the third is complete but has a
  // negative request_id.
  const std::string broken[] = {
      R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"standard","name":"a","conf":")" +
          secret,
      R"({"kind":"request","request_id":1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"standard","name":"a","conf":")" +
          secret + "\x01\"}}}",
      R"({"kind":"request","request_id":-1,"request":{"op":"connect","tunnel":{"type":"wire_guard","flavor":"standard","name":"a","conf":")" +
          secret + R"("}}})",
  };
  for (const auto& line : broken) {
    auto result = parse_client_message(line);
    ASSERT_FALSE(result.has_value());
    // Only the key material is searched for; the fault may still name the key or its kind.
    EXPECT_EQ(result.error().find("c2VjcmV0"), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace tessaline::protocol
