// Which entries of the tunnels folder's listing the sweep takes: an entry that cannot be read is
// reported and the listing goes on; a name that is not valid Unicode text is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "sweep/cleanup.hpp"

namespace tessaline::tunneld::sweep {
namespace {

namespace fs = std::filesystem;

TEST(SweepListing, UnreadableEntriesAreReportedAndTheListingGoesOn) {
  const fs::path dir = fs::temp_directory_path() / ("tessaline-sweep-listing-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.conf");
  for (const char* name : {"home.conf", "away.conf", "HOME.CONF", "my_home.conf"}) std::ofstream(dir / name) << "";
  std::ofstream(dir / "b\xff.conf") << "";
  const std::vector<platform::FolderEntry> entries{
      {dir / "home.conf", {}},
      {dir, std::error_code(EIO, std::system_category())},
      {dir / "b\xff.conf", {}},  // not UTF-8
      {dir / "HOME.CONF", {}},
      {dir / "my_home.conf", {}},
      {dir / "sub.conf", {}},
      {dir / "away.conf", {}},
  };
  std::vector<std::string> errors;
  const auto files = select_tunnel_files(entries, [&](const std::string& error) { errors.push_back(error); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].stem, "home");
  EXPECT_EQ(files[1].stem, "away");
  EXPECT_EQ(files[1].path, dir / "away.conf");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with("(os error 5)")) << errors[0];

  // The folder's own listing gives the same.
  errors.clear();
  const auto listed = tunnel_files(dir, [&](const std::string& error) { errors.push_back(error); });
  ASSERT_TRUE(listed);
  std::vector<std::string> stems;
  for (const auto& file : *listed) stems.push_back(file.stem);
  std::sort(stems.begin(), stems.end());
  EXPECT_EQ(stems, (std::vector<std::string>{"away", "home"}));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(tunnel_files(dir / "missing", [](const std::string&) {}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::tunneld::sweep
