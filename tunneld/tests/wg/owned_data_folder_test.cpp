// The service writes its tunnel files and host-route record only into a data folder it has made
// its own; a folder it could not take at start is taken again first, and left alone when it
// still cannot be. An entry that could not be taken is left alone, and so is only its writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_folder.hpp"
#include "log/log.hpp"
#include "routes/route_record.hpp"
#include "support/immutable_entry.hpp"
#include "support/moved_aside.hpp"
#include "tessaline/platform/log_file.hpp"
#include "tessaline/platform/os_error.hpp"
#include "wg/tunnel_files.hpp"

namespace tessaline::tunneld {
namespace {

namespace fs = std::filesystem;
using protocol::Flavor;
using testing_support::ImmutableEntry;
using testing_support::moved_beside;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_uid;
}

const routes::HostRoute kRoute{asio::ip::make_address_v4("203.0.113.7"), asio::ip::make_address_v4("192.168.1.1")};

class OwnedDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder of another user and the immutable flag";
    root_ = fs::temp_directory_path() / ("owned-data-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    data_ = root_ / "data" / "Tessaline";
    fs::remove_all(root_);
    fs::create_directories(data_);
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  fs::path root_;
  fs::path data_;
};

// Someone else's folder that cannot be moved aside (here: its parent is immutable) gets no tunnel
// file and no record, and a record planted in it is not read; once it can be moved, it is.
TEST_F(OwnedDataFolder, AFolderThatCannotBeTakenGetsNothingWrittenUntilItCanBe) {
  std::ofstream(data_ / "host-routes") << "203.0.113.9 192.168.1.1\n";
  ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
  ImmutableEntry stuck(data_.parent_path());
  if (!stuck.set()) GTEST_SKIP() << "the file system has no immutable flag";

  const std::string refused = "cannot make the data folder " + data_.string() +
                              " ours: someone else made it, and it cannot be moved aside: " + platform::os_error_text(EPERM);
  const auto written = wg::write_tunnel_conf("home", Flavor::Standard, "PrivateKey = secret\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "create conf dir: " + refused);
  const auto remembered = routes::remember_route(kRoute);
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().message, "host route record: " + refused);
  EXPECT_TRUE(routes::read_route_record().empty());
  EXPECT_FALSE(fs::exists(data_ / "tunnels"));
  EXPECT_EQ(read_file(data_ / "host-routes"), "203.0.113.9 192.168.1.1\n");
  EXPECT_EQ(owner_of(data_), 65534u);

  stuck.release();  // whoever held it let go
  ASSERT_TRUE(wg::write_tunnel_conf("home", Flavor::Standard, "PrivateKey = secret\n"));
  EXPECT_EQ(owner_of(data_), 0u);
  EXPECT_EQ(read_file(data_ / "tunnels" / "home.conf"), "PrivateKey = secret\n");
  EXPECT_TRUE(routes::read_route_record().empty());
  ASSERT_EQ(moved_beside(data_).size(), 1u);
  EXPECT_EQ(owner_of(moved_beside(data_)[0]), 0u);
}

// An entry of the wrong kind that cannot be moved aside is named, with what it is.
TEST_F(OwnedDataFolder, AnEntryInTheWayThatCannotBeMovedIsNamed) {
  fs::permissions(data_, fs::perms::owner_all);
  std::ofstream(data_ / "tunnels") << "planted";
  ImmutableEntry stuck(data_);
  if (!stuck.set()) GTEST_SKIP() << "the file system has no immutable flag";

  const auto written = wg::write_tunnel_conf("home", Flavor::Standard, "PrivateKey = secret\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "create conf dir: data folder entry left as it was: " + (data_ / "tunnels").string() +
                " is a file where a folder should be, and cannot be moved aside: " + platform::os_error_text(EPERM));
  stuck.release();
  ASSERT_TRUE(wg::write_tunnel_conf("home", Flavor::Standard, "PrivateKey = secret\n"));
  EXPECT_EQ(read_file(data_ / "tunnels" / "home.conf"), "PrivateKey = secret\n");
  EXPECT_EQ(moved_beside(data_ / "tunnels").size(), 1u);
}

// A second name of a file outside, planted in the tunnels folder, that cannot be removed (here:
// the folder is immutable): the connect of that name is refused, naming it, and nothing is
// written through it; the rest of the folder is the service's all the same. Once it can be
// removed, it is, and the outside file keeps what it had.
TEST_F(OwnedDataFolder, AnEntryThatCannotBeTakenStopsOnlyItsOwnWriter) {
  fs::permissions(data_, fs::perms::owner_all);
  const fs::path tunnels = data_ / "tunnels";
  fs::create_directories(tunnels);
  fs::permissions(tunnels, fs::perms::owner_all);
  const fs::path outside = root_ / "outside.conf";
  std::ofstream(outside) << "not ours\n";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_hard_link(outside, tunnels / "link.conf");
  ImmutableEntry stuck(tunnels);
  if (!stuck.set()) GTEST_SKIP() << "the file system has no immutable flag";

  const auto written = wg::write_tunnel_conf("link", Flavor::Standard, "PrivateKey = secret\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "create conf dir: data folder entry left as it was: " + (tunnels / "link.conf").string() +
                " has another name and cannot be removed: " + platform::os_error_text(EPERM));
  ASSERT_TRUE(routes::remember_route(kRoute));
  EXPECT_EQ(routes::read_route_record(), std::vector<routes::HostRoute>{kRoute});
  EXPECT_EQ(read_file(outside), "not ours\n");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  stuck.release();
  ASSERT_TRUE(wg::write_tunnel_conf("link", Flavor::Standard, "PrivateKey = secret\n"));
  EXPECT_EQ(read_file(tunnels / "link.conf"), "PrivateKey = secret\n");
  EXPECT_EQ(read_file(outside), "not ours\n");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// A file at the service's own name that its take made the service's but that cannot be replaced
// (under Windows: held open by whoever made it; here: immutable) fails its writer with the entry
// named, and leaves the other writers alone.
TEST_F(OwnedDataFolder, AFileThatCannotBeReplacedIsNamedByItsWriter) {
  fs::create_directories(data_ / "tunnels");
  const fs::path conf = data_ / "tunnels" / "held.conf";
  const fs::path record = data_ / "host-routes";
  for (const auto& file : {conf, record}) {
    std::ofstream(file) << "planted\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // as the take makes it
  }
  ImmutableEntry conf_stuck(conf);
  ImmutableEntry record_stuck(record);
  if (!conf_stuck.set() || !record_stuck.set()) GTEST_SKIP() << "the file system has no immutable flag";

  const auto written = wg::write_tunnel_conf("held", Flavor::Standard, "PrivateKey = secret\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write conf: " + conf.string() + ": " + platform::os_error_text(EPERM));
  const auto remembered = routes::remember_route(kRoute);
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().message, "host route record: " + record.string() + ": " + platform::os_error_text(EPERM));
  ASSERT_TRUE(wg::write_tunnel_conf("home", Flavor::Standard, "PrivateKey = secret\n"));
  EXPECT_EQ(read_file(data_ / "tunnels" / "home.conf"), "PrivateKey = secret\n");
  EXPECT_EQ(read_file(conf), "planted\n");
}

// A folder planted before the folder was the service's at every name the service writes or
// replaces makes way at the take: the log's older half too, which each rotation replaces, or the
// log would never rotate again and grow without bound.
TEST_F(OwnedDataFolder, AFolderAtANameTheServiceWritesMakesWay) {
  const std::vector<std::string> names = {"tunneld.log", "tunneld.log.1", "awg-tunnel.log", "host-routes",
                                          "tunnels/home.conf"};
  for (const auto& name : names) fs::create_directories(data_ / name / "inside");

  const auto taken = take_data_folder();
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->left.empty());
  for (const auto& name : names) {
    EXPECT_FALSE(fs::is_directory(data_ / name)) << name;
    EXPECT_EQ(moved_beside(data_ / name).size(), 1u) << name;
  }

  logging::Subscriber subscriber;
  subscriber.filter = *logging::Filter::parse("info");
  subscriber.to_stderr = false;
  subscriber.file_path = data_ / "tunneld.log";
  subscriber.open_file = platform::open_append_log;
  subscriber.file = platform::open_append_log(subscriber.file_path);
  subscriber.file_limit = 1000;
  logging::install(std::move(subscriber));
  for (int i = 0; i < 60; ++i) logging::log_event(logging::Level::Info, logging::kMainTarget, "line");
  logging::Subscriber quiet;
  quiet.to_stderr = false;
  logging::install(std::move(quiet));
  EXPECT_LE(fs::file_size(data_ / "tunneld.log"), 1000u);
  EXPECT_TRUE(fs::is_regular_file(data_ / "tunneld.log.1"));
}

}  // namespace
}  // namespace tessaline::tunneld
