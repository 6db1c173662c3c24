/*
 * Checks the typed readers of Args against a table of JSON argument texts, where each case names a
 * reader, the raw arguments, and either the expected value rendered as text or null for a required
 * failure. A small adapter turns every reader's result into one std::expected of strings, so a
 * single loop can compare all types, and every failure must quote both the key and the command in
 * backticks.
 */
#include "args.hpp"

#include <gtest/gtest.h>

namespace tessaline::desktop::commands {
namespace {

// Selects which Args reader the adapter calls, with one enumerator per reader under test.
enum class Reader { String, OptionalString, Integer, IntegerList, Boolean };

struct ArgCase {
  const char* name;
  Reader reader;
  const char* args;
  const char* ok;  // the value read, as text; null when the reading must fail
};

// Renders each reader's success as comparable text and forwards its error text unchanged, so the
// case table can hold plain strings for every type.
std::expected<std::string, std::string> read(const Args& args, Reader reader, std::string_view key) {
  switch (reader) {
    case Reader::String: return args.string(key);
    case Reader::OptionalString: {
      auto v = args.optional_string(key);
      if (!v) return std::unexpected(v.error());
      return v->value_or("<none>");
    }
    case Reader::Integer: {
      auto v = args.integer(key);
      if (!v) return std::unexpected(v.error());
      return std::to_string(*v);
    }
    case Reader::IntegerList: {
      auto v = args.integer_list(key);
      if (!v) return std::unexpected(v.error());
      std::string out;
      // Each element is followed by ';', so [1,-2,3] renders as "1;-2;3;" and an empty list
      // renders as the empty string, matching the table.
      for (auto n : *v) out += std::to_string(n) + ";";
      return out;
    }
    case Reader::Boolean: {
      auto v = args.boolean(key);
      if (!v) return std::unexpected(v.error());
      return *v ? "true" : "false";
    }
  }
  // Reached only for a Reader value outside the switch; each enumerator returns above.
  return std::unexpected("unreachable");
}

// The table requires strict types: integers written with a fraction or an exponent fail, and so
// does 2^63, while -2^63 is read. Keys match case-sensitively, and null counts as absent only for
// the optional reader.
TEST(ArgsTest, StrictTypesOptionalNullAndExtraKeys) {
  const ArgCase cases[] = {
      {"string", Reader::String, R"({"k":"v"})", "v"},
      {"empty string", Reader::String, R"({"k":""})", ""},
      {"extra keys ignored", Reader::String, R"({"other":1,"k":"v","more":[null]})", "v"},
      {"string missing", Reader::String, R"({"K":"v"})", nullptr},
      {"string null", Reader::String, R"({"k":null})", nullptr},
      {"string as number", Reader::String, R"({"k":5})", nullptr},
      {"string as bool", Reader::String, R"({"k":true})", nullptr},
      {"string as object", Reader::String, R"({"k":{"v":1}})", nullptr},
      {"optional present", Reader::OptionalString, R"({"k":"v"})", "v"},
      {"optional missing", Reader::OptionalString, R"({})", "<none>"},
      {"optional null", Reader::OptionalString, R"({"k":null})", "<none>"},
      {"optional as number", Reader::OptionalString, R"({"k":1})", nullptr},
      {"integer", Reader::Integer, R"({"k":-42})", "-42"},
      {"integer max", Reader::Integer, R"({"k":9223372036854775807})", "9223372036854775807"},
      {"integer min", Reader::Integer, R"({"k":-9223372036854775808})", "-9223372036854775808"},
      {"integer 2^63", Reader::Integer, R"({"k":9223372036854775808})", nullptr},
      {"integer 5.0", Reader::Integer, R"({"k":5.0})", nullptr},
      {"integer 5e0", Reader::Integer, R"({"k":5e0})", nullptr},
      {"integer as text", Reader::Integer, R"({"k":"5"})", nullptr},
      {"integer null", Reader::Integer, R"({"k":null})", nullptr},
      {"list", Reader::IntegerList, R"({"k":[1,-2,3]})", "1;-2;3;"},
      {"empty list", Reader::IntegerList, R"({"k":[]})", ""},
      {"list with a float", Reader::IntegerList, R"({"k":[1,2.5]})", nullptr},
      {"list with 2^63", Reader::IntegerList, R"({"k":[9223372036854775808]})", nullptr},
      {"list as number", Reader::IntegerList, R"({"k":1})", nullptr},
      {"bool", Reader::Boolean, R"({"k":false})", "false"},
      {"bool as text", Reader::Boolean, R"({"k":"true"})", nullptr},
      {"bool as number", Reader::Boolean, R"({"k":1})", nullptr},
      {"not an object", Reader::String, R"(["k"])", nullptr},
      {"not JSON", Reader::String, R"({"k":)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same command name, which the failure branch then looks for in the error
    // text.
    const Args args("the_command", c.args);
    auto got = read(args, c.reader, "k");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.ok);
    } else {
      // On an unexpected success the streamed value shows what was read, and the error text must
      // quote both `k` and `the_command`.
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().find("`k`"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("`the_command`"), std::string::npos) << got.error();
    }
  }
}

}  // namespace
}  // namespace tessaline::desktop::commands
