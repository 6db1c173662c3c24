/*
 * Checks start-up decisions and fixed values without running the app. choose_runtime_folder is
 * driven by facts plus a callback that says whether the runtime file exists; the callback records
 * each path it is asked about. The other tests cover the failure dialog's stage and code line, the
 * main window's configuration and identity from build_app_context, and the pixels of
 * default_window_icon.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <set>

#include "app_context.hpp"
#include "runtime_choice.hpp"
#include "storage_dialogs.hpp"

namespace tessaline::desktop::app {
namespace {

namespace fs = std::filesystem;

// The facts fields, by the case names: installed runtime present, override variable set (even
// empty), executable path.
struct RuntimeCase {
  const char* name;
  RuntimeFacts facts;
  bool runtime_file_there;
  std::optional<fs::path> chosen;
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

class RuntimeChoice : public testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeChoice, UsesTheFolderBesideTheProgramOnlyWhenNothingElseServes) {
  const RuntimeCase& c = GetParam();
  std::vector<fs::path> asked;
  // Records every path asked about and answers with the case's runtime_file_there.
  const auto chosen = choose_runtime_folder(c.facts, [&](const fs::path& p) {
    asked.push_back(p);
    return c.runtime_file_there;
  });
  EXPECT_EQ(chosen, c.chosen);
  // Cases that decide early may ask nothing; any question must concern the runtime file beside the
  // executable.
  for (const fs::path& p : asked) EXPECT_EQ(p, fs::path("/opt/tessaline/webview2/msedgewebview2.exe"));
}

const fs::path kExe = "/opt/tessaline/tessaline-vpn";

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeChoice,
    testing::Values(RuntimeCase{"bundled", {false, false, kExe}, true, fs::path("/opt/tessaline/webview2")},
                    RuntimeCase{"variable_set_even_empty", {false, true, kExe}, true, std::nullopt},
                    RuntimeCase{"installed_runtime", {true, false, kExe}, true, std::nullopt},
                    RuntimeCase{"no_runtime_file", {false, false, kExe}, false, std::nullopt},
                    RuntimeCase{"no_executable_path", {false, false, std::nullopt}, true, std::nullopt},
                    RuntimeCase{"executable_without_parent", {false, false, fs::path("tessaline-vpn")}, true,
                                std::nullopt}),
    [](const testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.name); });

TEST(StorageDialogs, FailureTextNamesTheStageAndTheCode) {
  const std::string head =
      "Tessaline could not open its interface storage. Your account data has not been deleted.\n\n"
      "Please send support a screenshot of this message. Do not uninstall the app or clear its data.\n\n"
      "Storage check: ";
  // A code prints as Some(n) and its absence as None.
  EXPECT_EQ(failure_dialog_text({"recovery_create", 5}), head + "recovery_create / Some(5)");
  EXPECT_EQ(failure_dialog_text({"external_profile_override", std::nullopt}), head + "external_profile_override / None");
}

TEST(AppContext, TheMainWindowAndIdentity) {
  // An empty file set is enough to build the configuration.
  const host::EmbeddedFileSet files{};
  const host::AppContext context = build_app_context(files);
  EXPECT_EQ(context.config.identifier, "digital.orvandel.tessaline");
  EXPECT_EQ(context.config.product_name, "Tessaline");
  EXPECT_EQ(context.config.version, "0.2.45");
  EXPECT_EQ(context.package.semver.major, 0u);
  EXPECT_EQ(context.package.semver.minor, 2u);
  EXPECT_EQ(context.package.semver.patch, 45u);
  ASSERT_EQ(context.config.windows.size(), 1u);
  const host::WindowDescription& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create_at_start);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tessaline");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(360, 600));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(330, 520));
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
  EXPECT_TRUE(main.centered);
  EXPECT_TRUE(main.user_agent.starts_with("TessalineVPN/1.0 (Windows; ")) << main.user_agent;
  EXPECT_NE(context.config.content_security_policy.find(TESSALINE_PANEL_ORIGIN), std::string::npos);
}

TEST(AppContext, TheIconIsOpaqueNavyWithAWhiteLogo) {
  const host::WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  // 256 × 256 pixels × 4 bytes = 262144.
  ASSERT_EQ(icon.rgba.size(), 262144u);
  std::set<std::array<int, 3>> colours;
  // Steps by one RGBA pixel; every alpha must be 255, and exactly two colours may appear.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255);
    colours.insert({icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
  }
  EXPECT_EQ(colours, (std::set<std::array<int, 3>>{{0, 32, 94}, {255, 255, 255}}));
}

}  // namespace
}  // namespace tessaline::desktop::app
