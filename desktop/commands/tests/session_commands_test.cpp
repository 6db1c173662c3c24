// Sign-in against the stand-in panel over HTTPS, the saved record and the session commands.

#include <fstream>

#include "panel_fixture.hpp"
#include "session_file.hpp"
#include "tessaline/desktop/store/protected_store.hpp"

namespace tessaline::desktop::commands {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::kDemoEmail;
using testing::PanelTest;
using testing::value_of;

using SessionCommands = PanelTest;

// The saved record is session.dat in the app folder of the temporary home that each test gets.
std::filesystem::path session_path(const tessaline::testing::TempHome& home) { return home.app_folder() / "session.dat"; }

// Walks one account through the whole session flow: empty start, login, the saved record, an
// authenticated call, a restart that must be loaded explicitly, and sign_out.
TEST_F(SessionCommands, SignInIsSavedAndTakenUpAgainAfterARestart) {
  // Before any login, all three readers answer JSON null rather than an error.
  EXPECT_EQ(value_of(call("current_session")), "null");
  EXPECT_EQ(value_of(call("load_persisted_session")), "null");
  EXPECT_EQ(value_of(call("last_email")), "null");

  // The e-mail has surrounding blanks: it is sent as typed (checked below), but the e-mail that is
  // kept is trimmed.
  const auto reply = call("login", R"({"email":"  demo@tessaline.test ","password":"demo-password-1"})");
  const auto info = json::parse(value_of(reply), nullptr, false);
  ASSERT_TRUE(info.is_object()) << error_of(reply);
  std::vector<std::string> keys;
  // ordered_json keeps the reply's key order, so the field order of the record is checked, not
  // just its contents.
  const auto ordered = nlohmann::ordered_json::parse(value_of(reply));
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "email", "expires_in", "issued_at_unix"}));
  EXPECT_EQ(info["username"], "demo");
  EXPECT_EQ(info["email"], kDemoEmail);
  EXPECT_GT(info["user_id"].get<std::int64_t>(), 0);

  // The e-mail went out as given; the login call carried no account headers.
  const auto sent = panel().requests("/client-portal/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["email"], "  demo@tessaline.test ");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  EXPECT_FALSE(sent[0]["headers"].contains("x-device-id"));
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "TessalineVPN/0.2.45 (Windows)");
  EXPECT_EQ(sent[0]["headers"]["accept"], "*/*");
  EXPECT_FALSE(sent[0]["headers"].contains("accept-encoding"));

  // current_session returns exactly the text that login returned.
  EXPECT_EQ(value_of(call("current_session")), value_of(reply));
  EXPECT_EQ(value_of(call("last_email")), "\"demo@tessaline.test\"");
  ASSERT_TRUE(std::filesystem::exists(session_path(home_)));
  std::ifstream raw(session_path(home_), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(raw)), {});
  // The plain e-mail must not appear in the raw bytes, so the record is stored protected rather
  // than as text.
  EXPECT_EQ(stored.find("demo@tessaline.test"), std::string::npos) << "session.dat must be protected";

  // The token works for the next call.
  const auto subscription = json::parse(value_of(call("validate_session")), nullptr, false);
  ASSERT_TRUE(subscription.is_object());
  // The subscription record is expected to have exactly twelve fields.
  EXPECT_EQ(subscription.size(), 12u);
  const auto me = panel().requests("/client-portal/subscription");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_TRUE(me[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer "));
  EXPECT_EQ(me[0]["headers"]["x-device-id"], state().device_id);

  restart();
  EXPECT_EQ(value_of(call("current_session")), "null");  // nothing is read by itself
  // After a restart nothing is in memory until load_persisted_session runs, so validate_session
  // gives no value (value_of's "<not a value>").
  EXPECT_EQ(value_of(call("validate_session")), "<not a value>");
  EXPECT_EQ(value_of(call("load_persisted_session")), value_of(reply));
  EXPECT_EQ(value_of(call("current_session")), value_of(reply));
  EXPECT_NE(value_of(call("validate_session")), "<not a value>");

  // sign_out answers null and removes session.dat. A second sign_out also answers null, and the
  // last e-mail is kept.
  EXPECT_EQ(value_of(call("sign_out")), "null");
  EXPECT_FALSE(std::filesystem::exists(session_path(home_)));
  EXPECT_EQ(value_of(call("current_session")), "null");
  EXPECT_EQ(value_of(call("sign_out")), "null");
  EXPECT_EQ(value_of(call("last_email")), "\"demo@tessaline.test\"");
  panel().http("DELETE", "/__control/requests");
  EXPECT_EQ(error_of(call("validate_session")), R"({"code":"unauthorized"})");
  // The log was cleared just before, so this shows the signed-out call sent nothing.
  EXPECT_TRUE(panel().requests().empty());
}

TEST_F(SessionCommands, LoginRefusals) {
  struct Case {
    const char* what;
    json script;  // null: the model answers
    const char* email;
    const char* error;
  };
  const Case cases[] = {
      {"wrong password", nullptr, kDemoEmail, R"({"code":"invalid_credentials"})"},
      {"locked account", nullptr, "locked@tessaline.test", ""},
      {"400", {{"status", 400}, {"body", {{"detail", "x"}}}}, kDemoEmail, R"({"code":"invalid_credentials"})"},
      {"403", {{"status", 403}, {"body", {{"detail", "x"}}}}, kDemoEmail, R"({"code":"invalid_credentials"})"},
      {"423 without Retry-After", {{"status", 423}}, kDemoEmail, R"({"code":"account_locked","data":{"retry_after_seconds":60}})"},
      {"423 with a date", {{"status", 423}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}, kDemoEmail,
       R"({"code":"account_locked","data":{"retry_after_seconds":60}})"},
      {"423 with +5", {{"status", 423}, {"headers", {{"Retry-After", "+5"}}}}, kDemoEmail,
       R"({"code":"account_locked","data":{"retry_after_seconds":5}})"},
      {"500", {{"status", 500}, {"body", {{"message", "down"}}}}, kDemoEmail, R"({"code":"panel","data":{"detail":"down","status":500}})"},
      {"two token names", {{"status", 200}, {"body", {{"access_token", "a"}, {"token", "b"}}}}, kDemoEmail,
       R"({"code":"network","data":{"message":"error decoding response body"}})"},
  };
  for (const auto& c : cases) {
    // reset clears whatever the previous case left behind, both scripts and log.
    panel().reset();
    if (!c.script.is_null()) {
      json script = c.script;
      script["method"] = "POST";
      script["path"] = "/client-portal/auth/login";
      panel().script(script);
    }
    // The password is always wrong; in the scripted cases only the scripted reply matters.
    const auto reply = call("login", json{{"email", c.email}, {"password", "wrong-password"}}.dump());
    // An empty expected error stands for the locked account, whose seconds come from the model, so
    // only the prefix is checked.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(error_of(reply).starts_with(R"({"code":"account_locked","data":{"retry_after_seconds":)")) << error_of(reply);
    } else {
      EXPECT_EQ(error_of(reply), c.error) << c.what;
    }
    // No refusal may leave a session in memory or a record on disk.
    EXPECT_EQ(value_of(call("current_session")), "null") << c.what;
    EXPECT_FALSE(std::filesystem::exists(session_path(home_))) << c.what;
  }
}

// When the login reply has no user, auth/me supplies it; when that also fails, user 0 and the
// e-mail are used.
TEST_F(SessionCommands, LoginCompletesTheAccountFromAuthMe) {
  // No user in the reply: auth/me supplies it; when that fails too, the e-mail stands in.
  panel().script({{"method", "POST"}, {"path", "/client-portal/auth/login"}, {"passThrough", false}, {"status", 200},
                  {"body", {{"jwt", "token-without-user"}}}});
  // An empty username from auth/me counts as missing.
  panel().script({{"method", "GET"}, {"path", "/client-portal/auth/me"}, {"status", 200},
                  {"body", {{"id", 77}, {"username", ""}}}});
  auto info = json::parse(value_of(call("login", R"({"email":" a@b.test ","password":"p"})")), nullptr, false);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["user_id"], 77);
  EXPECT_EQ(info["username"], "a@b.test");
  // With no expires_in in the login reply, 3600 is used.
  EXPECT_EQ(info["expires_in"], 3600);
  const auto me = panel().requests("/client-portal/auth/me");
  ASSERT_EQ(me.size(), 1u);
  // auth/me is called with the new token as a Bearer value, before anything is saved.
  EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer token-without-user");

  panel().script({{"method", "POST"}, {"path", "/client-portal/auth/login"}, {"status", 200},
                  {"body", {{"access_token", "t"}, {"expires_in", 10}}}});
  // auth/me failing with 500 does not fail the login.
  panel().script({{"method", "GET"}, {"path", "/client-portal/auth/me"}, {"status", 500}});
  info = json::parse(value_of(call("login", R"({"email":"c@d.test","password":"p"})")), nullptr, false);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["user_id"], 0);
  EXPECT_EQ(info["username"], "c@d.test");
  EXPECT_EQ(info["expires_in"], 10);
}

// A token that no header can carry is refused at login: nothing is stored or sent with it, and
// the session before it goes on working.
TEST_F(SessionCommands, ATokenNoHeaderCanCarryIsRefused) {
  sign_in();
  // The session text and the raw record are captured so that each refused login can be shown to
  // leave both untouched.
  const std::string before = value_of(call("current_session"));
  std::ifstream raw(session_path(home_), std::ios::binary);
  const std::string record((std::istreambuf_iterator<char>(raw)), {});
  const char* const refused =
      R"({"code":"network","data":{"message":"The panel sent a sign-in token that cannot be used."}})";
  // The bad tokens are CR LF plus a header, a lone LF, an embedded NUL (the explicit length 7
  // keeps it), 0x01, DEL, and a CR under the jwt name with no user.
  const std::pair<const char*, json> cases[] = {
      {"a line break and a header", {{"access_token", "abc\r\nX-Injected: 1"}}},
      {"a lone line feed", {{"access_token", "abc\ndef"}}},
      {"a NUL", {{"access_token", std::string("abc\0def", 7)}}},
      {"another control character", {{"access_token", "abc\x01"}}},
      {"a DEL", {{"access_token", "abc\x7f"}}},
      {"under another name, without a user", {{"jwt", "\rabc"}}},
  };
  for (const auto& [what, body] : cases) {
    // The log is cleared per case, so the single request counted below is the login POST itself.
    // Even without a user, auth/me is not called with the bad token.
    panel().http("DELETE", "/__control/requests");
    panel().script({{"method", "POST"}, {"path", "/client-portal/auth/login"}, {"status", 200}, {"body", body}});
    EXPECT_EQ(error_of(call("login", R"({"email":"other@tessaline.test","password":"p"})")), refused) << what;
    EXPECT_EQ(panel().requests().size(), 1u) << what << ": nothing is sent with it";
    EXPECT_EQ(value_of(call("current_session")), before) << what;
    EXPECT_EQ(value_of(call("last_email")), "\"demo@tessaline.test\"") << what;
    std::ifstream again(session_path(home_), std::ios::binary);
    // The file on disk stays byte for byte what it was before the refused login.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), record) << what;
  }
  EXPECT_NE(value_of(call("validate_session")), "<not a value>");

  // Such a token saved by an earlier version is not taken up again.
  PersistedSession saved = *state().auth.session;
  saved.jwt = "abc\r\ndef";
  // The record is built with session_json and protected with protect_bytes, so only the token's
  // contents can make reading it fail.
  const std::string plain = session_json(saved);
  auto blob = store::protect_bytes({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  ASSERT_TRUE(blob);
  std::ofstream(session_path(home_), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
  restart();
  // On load the token is refused as a storage error naming the control character, and nothing is
  // put in memory.
  EXPECT_EQ(error_of(call("load_persisted_session")),
            R"({"code":"storage","data":{"message":"deserialize session: the token holds a control character"}})");
  EXPECT_EQ(value_of(call("current_session")), "null");

  // A tab and text beyond ASCII can be sent: such a token is kept.
  panel().script({{"method", "POST"}, {"path", "/client-portal/auth/login"}, {"status", 200},
                  {"body", {{"access_token", "a\tb\u00e9"}, {"user", {{"id", 5}, {"username", "u"}}}}}});
  ASSERT_NE(value_of(call("login", R"({"email":"other@tessaline.test","password":"p"})")), "<not a value>");
  // The tab passes even though other control characters are refused, and the non-ASCII é is kept
  // unchanged.
  EXPECT_EQ(state().auth.session->jwt, "a\tb\u00e9");
}

// last_email.txt names the last login that succeeded: it is written only once session.dat is.
// A failed login leaves the memory as it was; a record written before the failure stays on disk.
TEST_F(SessionCommands, AFailedSaveLeavesTheLastEmailOfTheLastSuccess) {
  // A first successful login sets last_email to the demo address; sign_out keeps it.
  const auto first = call("login", R"({"email":"demo@tessaline.test","password":"demo-password-1"})");
  ASSERT_EQ(error_of(first), "<not a command error>");
  ASSERT_EQ(value_of(call("sign_out")), "null");

  struct Case {
    const char* what;
    const char* blocked;  // a folder where this file should be written
    bool record_saved;
  };
  const Case cases[] = {
      {"the record cannot be written", "session.dat", false},
      {"the e-mail cannot be written", "last_email.txt", true},
  };
  for (const auto& c : cases) {
    const auto blocked = home_.app_folder() / c.blocked;
    std::filesystem::remove_all(blocked);
    // The inner folder makes the blocked path a non-empty directory, so a file cannot be written
    // over it.
    std::filesystem::create_directories(blocked / "inner");
    panel().script({{"method", "POST"}, {"path", "/client-portal/auth/login"}, {"status", 200},
                    {"body", {{"access_token", "t2"}}}});
    const auto reply = call("login", R"({"email":"other@tessaline.test","password":"p"})");
    // Both cases fail as storage errors.
    EXPECT_TRUE(error_of(reply).starts_with(R"({"code":"storage")")) << c.what << ": " << error_of(reply);
    // Memory stays empty even in the case where session.dat was written.
    EXPECT_EQ(value_of(call("current_session")), "null") << c.what;
    if (c.record_saved) {
      EXPECT_TRUE(std::filesystem::is_regular_file(session_path(home_))) << c.what;
    } else {
      // When the record could not be written, last_email still names the demo login and
      // session.dat is still the blocking folder.
      EXPECT_EQ(value_of(call("last_email")), "\"demo@tessaline.test\"") << c.what;
      EXPECT_TRUE(std::filesystem::is_directory(session_path(home_))) << c.what;
    }
    std::filesystem::remove_all(blocked);
    // Both paths are cleared so that the next case starts without the blocker or the record
    // written in this one.
    std::filesystem::remove_all(session_path(home_));
  }
}

// Made under a key that is not this user's now (a reset password, a copied folder): never a
// storage error for ever, but set aside and read as none; a new login saves again.
TEST_F(SessionCommands, ARecordOfAnotherKeyIsSetAsideAndReadsAsNone) {
  ASSERT_EQ(error_of(call("login", R"({"email":"demo@tessaline.test","password":"demo-password-1"})")),
            "<not a command error>");
  // Overwriting the key file with 32 'k' bytes means the saved blob no longer opens under the
  // current key.
  std::ofstream(home_.key_file(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  restart();
  // The record under the old key reads as none, not as an error.
  EXPECT_EQ(value_of(call("load_persisted_session")), "null");
  EXPECT_FALSE(std::filesystem::exists(session_path(home_)));
  const auto aside = home_.app_folder() / "unreadable";
  ASSERT_TRUE(std::filesystem::is_directory(aside));
  // session.dat has moved into the unreadable folder as its single entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(aside), {}), 1);
  // Loading a second time is still null, with no storage error.
  EXPECT_EQ(value_of(call("load_persisted_session")), "null");

  const auto again = call("login", R"({"email":"demo@tessaline.test","password":"demo-password-1"})");
  ASSERT_EQ(error_of(again), "<not a command error>");
  restart();
  // A new login saves under the new key, and that record survives a restart.
  EXPECT_EQ(value_of(call("load_persisted_session")), value_of(again));
}

// A blob that cannot be opened is removed and reads as none. A blob that opens but does not hold a
// record is kept and reported as a storage error.
TEST_F(SessionCommands, DamagedAndUnparsableRecords) {
  std::filesystem::create_directories(home_.app_folder());
  ASSERT_TRUE(store::protect_bytes({}));  // this user's key exists: a bad blob is damage, not a missing key
  {
    std::ofstream damaged(session_path(home_), std::ios::binary);
    damaged << "not a protected blob at all, long enough to look like one";
  }
  EXPECT_EQ(value_of(call("load_persisted_session")), "null");
  EXPECT_FALSE(std::filesystem::exists(session_path(home_)));

  // Protected, but not a record: kept, with the reader's text.
  const std::string plain = R"({"jwt":"t","user_id":1})";
  auto blob = store::protect_bytes({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  ASSERT_TRUE(blob);
  {
    std::ofstream file(session_path(home_), std::ios::binary);
    file.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
  }
  const auto error = json::parse(error_of(call("load_persisted_session")), nullptr, false);
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error["code"], "storage");
  EXPECT_TRUE(error["data"]["message"].get<std::string>().starts_with("deserialize session: ")) << error;
  // Unlike the damaged blob above, this file is left in place.
  EXPECT_TRUE(std::filesystem::exists(session_path(home_)));
  EXPECT_EQ(value_of(call("current_session")), "null");
}

// Surrounding blanks and CR LF are trimmed, an empty file gives an empty string rather than null,
// and bytes that are not valid UTF-8 give null.
TEST_F(SessionCommands, LastEmailIsTrimmedAndNullForBadText) {
  std::filesystem::create_directories(home_.app_folder());
  // Each write reopens the file with truncation, so only the latest text is present.
  const auto write = [&](std::string_view text) {
    std::ofstream file(home_.app_folder() / "last_email.txt", std::ios::binary);
    file << text;
  };
  write(" a@b.test\r\n");
  EXPECT_EQ(value_of(call("last_email")), "\"a@b.test\"");
  write("");
  EXPECT_EQ(value_of(call("last_email")), "\"\"");
  write("\xff\xfe");
  EXPECT_EQ(value_of(call("last_email")), "null");
}

}  // namespace
}  // namespace tessaline::desktop::commands
