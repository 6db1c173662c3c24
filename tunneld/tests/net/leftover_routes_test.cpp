// The host-route record at start: what an earlier run recorded is removed only when it is still the
// route the service adds, and only from a record the service wrote itself.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "net_fixture.hpp"
#include "routes/route_record.hpp"
#include "routes/routes.hpp"
#include "support/moved_aside.hpp"

namespace tessaline::tunneld::net_testing {
namespace {

using standins::Route;
using testing_support::moved_beside;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Route kHome{"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.100", 25};
const Route kLan{"192.168.1.0", "255.255.255.0", "On-link", "192.168.1.100", 281};

// A host route through the home gateway, as the service adds it unless the metric says otherwise.
Route host(const std::string& destination, const std::string& gateway = "192.168.1.1", int metric = 1) {
  return {destination, "255.255.255.255", gateway, "192.168.1.100", metric};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LeftoverRoutes : public NetTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a record of another user";
    NetTest::SetUp();
  }

  // A data folder of its own for each case, as the service finds it at its start.
  fs::path data_folder(const std::string& name) {
    const fs::path program_data = root_ / name;
    ::setenv("ProgramData", program_data.c_str(), 1);
    const fs::path data = program_data / "Tessaline";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    return data;
  }
  // The record as the service writes it: ours, owner-only, one name.
  static void write_record(const fs::path& data, const std::string& text) {
    std::ofstream(data / "host-routes", std::ios::binary) << text;
    fs::permissions(data / "host-routes", fs::perms::owner_read | fs::perms::owner_write);
  }
  void start(const std::vector<Route>& table) {
    fs::remove(standin_dir() / "calls.log");
    standins::write_routes(standin_dir(), table);
    routes::note_route_record_before_reset();
  }
  void replay() { run(routes::remove_leftover_routes(tool_options())); }
};

// A record of the service's own that names, beside its own route, routes that are not as the
// service adds them (a kill between a removal and the record's update, after which the user added
// the same host route; a record cut short and written again) or that it never adds: only its own
// route is removed, and the record keeps none of them. On the stand-in's bare table and on one as
// Windows lists it, where the interface's own address route tells its metric (25), which every
// route's shown metric includes.
TEST_F(LeftoverRoutes, OnlyRoutesHeldAsTheServiceAddsThemAreRemoved) {
  struct Case {
    std::string recorded;
    std::optional<Route> in_table;
    std::string left_because;  // empty: removed
  };
  const std::string not_as_added = "not in the route table as the service adds it";
  const Route own_address{"192.168.1.100", "255.255.255.255", "On-link", "192.168.1.100", 281};
  const struct {
    std::string name;
    std::vector<Route> table;
    int interface_metric;
  } tables[] = {{"bare", {kHome, kLan}, 0}, {"windows", {kHome, kLan, own_address}, 25}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    const int m = t.interface_metric;
    const std::vector<Case> cases{
        {"203.0.113.5 192.168.1.1", host("203.0.113.5", "192.168.1.1", 1 + m), ""},
        {"203.0.113.6 192.168.1.1", host("203.0.113.6", "192.168.1.1", 5 + m), not_as_added},  // the user's, re-added
        {"203.0.113.7 192.168.1.1", host("203.0.113.7", "192.168.1.254", 1 + m), not_as_added},
        {"203.0.113.8 192.168.1.1", std::nullopt, not_as_added},  // recorded, never added or already gone
        {"203.0.113.9 192.168.1.1", host("203.0.113.9", "192.168.1.1", m == 0 ? 26 : 1), not_as_added},
        {"192.168.1.50 192.168.1.1", host("192.168.1.50"), "on the machine's own network 192.168.1.0/24"},
        {"192.168.1.1 192.168.1.1", host("192.168.1.1"), "the default gateway itself"},
        {"127.0.0.1 192.168.1.1", host("127.0.0.1"), "a loopback address"},
        {"224.0.0.251 192.168.1.1", host("224.0.0.251"), "a multicast address"},
        {"0.0.0.0 192.168.1.1", host("0.0.0.0"), "the unspecified address"},
    };
    const fs::path data = data_folder("rules-" + t.name);
    std::string record;
    std::vector<Route> table = t.table;
    std::vector<Route> expected = table;
    for (const auto& c : cases) {
      record += c.recorded + "\n";
      if (!c.in_table) continue;
      table.push_back(*c.in_table);
      if (!c.left_because.empty()) expected.push_back(*c.in_table);
    }
    write_record(data, record);
    start(table);
    // This table's lines only.
    const auto earlier = log.containing("").size();
    const auto logged = [&](const std::string& text) {
      const auto all = log.containing("");
      std::vector<std::string> out;
      for (auto line = all.begin() + earlier; line != all.end(); ++line) {
        if (line->find(text) != std::string::npos) out.push_back(*line);
      }
      return out;
    };
    replay();

    EXPECT_THAT(standins::read_routes(standin_dir()), ::testing::ContainerEq(expected));
    EXPECT_THAT(calls(), ElementsAre(Call{"route", "print", "-4"},
                                     Call{"route", "delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.recorded);
      const std::string ip = c.recorded.substr(0, c.recorded.find(' '));
      const auto left = logged("recorded host route left as it is endpoint_ip=" + ip + " ");
      if (c.left_because.empty()) {
        EXPECT_THAT(left, IsEmpty());
        EXPECT_EQ(logged("removed leftover host route endpoint_ip=" + ip + " ").size(), 1u);
      } else {
        EXPECT_THAT(left, ElementsAre(" INFO tessaline_tunneld::wg: recorded host route left as it is endpoint_ip=" +
                                      ip + " gw=192.168.1.1 reason=\"" + c.left_because + "\""));
      }
    }
    EXPECT_EQ(read_text(data / "host-routes"), "");
  }
}

// Killed between a removal's tool and the record's update, after which the user adds the same host
// route with a metric of their own: the next start leaves the user's route alone.
TEST_F(LeftoverRoutes, AKillBetweenARemovalAndTheRecordsUpdateLosesNoRouteOfTheUsers) {
  const fs::path data = data_folder("kill-after-delete");
  start({kHome});
  const auto added = run(routes::add_endpoint_route(asio::ip::make_address_v4("192.0.2.10"), tool_options()));
  ASSERT_TRUE(added && *added);
  const std::vector<std::string> removal{"delete", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1"};
  ASSERT_TRUE(run(tools::run_tool("route", removal, platform::ChildOutput::Inherit, tool_options())));
  EXPECT_EQ(read_text(data / "host-routes"), "192.0.2.10 192.168.1.1\n");
  const Route users = host("192.0.2.10", "192.168.1.1", 10);
  standins::write_routes(standin_dir(), {kHome, users});

  start({kHome, users});
  replay();
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome, users));
  EXPECT_EQ(read_text(data / "host-routes"), "");
}

// Without the route table nothing can be told apart: the record is kept for the next start.
TEST_F(LeftoverRoutes, WithoutARouteListingTheRecordIsKept) {
  const fs::path data = data_folder("no-listing");
  write_record(data, "203.0.113.5 192.168.1.1\n");
  start({kHome, host("203.0.113.5")});
  run(routes::remove_leftover_routes({.install_dir = root_ / "no-tools", .limit = 20s}));
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome, host("203.0.113.5")));
  EXPECT_EQ(read_text(data / "host-routes"), "203.0.113.5 192.168.1.1\n");
  EXPECT_EQ(log.containing("WARN tessaline_tunneld::wg: leftover host routes not removed error=\"route listing: ").size(),
            1u);
  replay();
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
}

// A record the service did not write is moved aside and not replayed, though the data folder's
// reset at start gives it the service's owner and mode: what counts is how it was found.
TEST_F(LeftoverRoutes, ARecordTheServiceDidNotWriteIsMovedAsideAndNotReplayed) {
  const std::string line = "203.0.113.5 192.168.1.1\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> before_start;
    std::function<void(const fs::path& data)> after_start;
    std::string reason;  // empty: the service's own, replayed
    bool gone = false;   // taken away by the start's reset of the folder rather than moved aside here
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases{
      {"ours", [&](const fs::path& data) { write_record(data, line); }, nothing, ""},
      {"another-user",
       [&](const fs::path& data) {
         // A second user's, in a folder made beforehand by an administrator and open to all.
         fs::permissions(data, fs::perms::all);
         write_record(data, line);
         ASSERT_EQ(::chown((data / "host-routes").c_str(), 1000, 1000), 0);
       },
       nothing, "owned by another user (uid 1000)"},
      {"open-to-others",
       [&](const fs::path& data) {
         write_record(data, line);
         fs::permissions(data / "host-routes", fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
       },
       nothing, "open to others (mode 0644)"},
      {"replaced-after-start", [&](const fs::path& data) { write_record(data, line); },
       [&](const fs::path& data) {
         std::ofstream(data / "other", std::ios::binary) << line;
         fs::rename(data / "other", data / "host-routes");
       },
       "replaced since the service started"},
      {"made-after-start", nothing, [&](const fs::path& data) { write_record(data, line); },
       "made after the service started"},
      {"second-name",
       [&](const fs::path& data) {
         write_record(data, line);
         fs::create_hard_link(data / "host-routes", data.parent_path() / "elsewhere");
       },
       nothing, "a file with another name", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = data_folder(c.name);
    c.before_start(data);
    start({kHome, host("203.0.113.5")});
    c.after_start(data);
    replay();
    const auto warned = log.containing("host route record not written by the service; moved aside, not replayed path=\"" +
                                       (data / "host-routes").string() + "\"");
    if (c.reason.empty()) {
      EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
      EXPECT_THAT(warned, IsEmpty());
      EXPECT_THAT(moved_beside(data / "host-routes"), IsEmpty());
      EXPECT_EQ(log.containing("host route record of an earlier run taken over path=\"" + data.string()).size(), 1u);
      continue;
    }
    EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome, host("203.0.113.5")));
    EXPECT_THAT(calls(), IsEmpty());
    if (c.gone) {
      EXPECT_THAT(warned, IsEmpty());
      EXPECT_THAT(log.containing("host route record found at start is gone; not replayed path=\"" +
                                 (data / "host-routes").string() + "\" found=\"" + c.reason + "\""),
                  ::testing::SizeIs(1));
      EXPECT_FALSE(fs::exists(data / "host-routes"));
      continue;
    }
    const auto aside = moved_beside(data / "host-routes");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), line);
    EXPECT_FALSE(fs::exists(data / "host-routes"));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], ::testing::EndsWith(" moved_to=\"" + aside[0].string() + "\" reason=\"" + c.reason + "\""));
    // What the service records from now on is its own again.
    const auto added = run(routes::add_endpoint_route(asio::ip::make_address_v4("192.0.2.10"), tool_options()));
    ASSERT_TRUE(added && *added);
    EXPECT_EQ(read_text(data / "host-routes"), "192.0.2.10 192.168.1.1\n");
  }
}

// The record names a route before the route tool adds it, so that a service killed in between
// leaves no route unrecorded; an add that fails leaves no record of it.
TEST_F(LeftoverRoutes, ARouteIsRecordedBeforeItIsAdded) {
  const fs::path data = data_folder("before-add");
  start({kHome});
  scenario("route_delay_ms=300\n");
  auto adding = std::async(std::launch::async, [&] {
    return run(routes::add_endpoint_route(asio::ip::make_address_v4("192.0.2.10"), tool_options()));
  });
  const Call add{"route", "add", "192.0.2.10", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"};
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (calls().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls().back(), add);
  // The tool is running and has not added the route yet.
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome));
  EXPECT_EQ(read_text(data / "host-routes"), "192.0.2.10 192.168.1.1\n");
  const auto added = adding.get();
  ASSERT_TRUE(added && *added);

  scenario("route_add_exit=1\n");
  const auto failed = run(routes::add_endpoint_route(asio::ip::make_address_v4("192.0.2.11"), tool_options()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(data / "host-routes"), "192.0.2.10 192.168.1.1\n");
}

// No service writes more than a few lines: a long record is read only so far, and quickly; the
// rest is warned about and dropped, never acted on.
TEST_F(LeftoverRoutes, ALongRecordIsReadOnlyAsFarAsAServiceWrites) {
  std::string record;
  for (int i = 0; i < 10000; ++i) record += fmt::format("10.{}.{}.{} 192.168.1.1\n", i / 65536, i / 256 % 256, i % 256);
  const fs::path data = data_folder("long");
  write_record(data, record);
  // The first line's route and the last line's, both as the service adds them.
  start({kHome, host("10.0.0.0"), host("10.0.39.15")});
  const auto began = std::chrono::steady_clock::now();
  replay();
  // A bound on a hang only: the route tool runs twice, which takes seconds under a sanitizer on a
  // busy machine. How far the record is read is checked by the calls and the log below.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_THAT(standins::read_routes(standin_dir()), ElementsAre(kHome, host("10.0.39.15")));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_THAT(log.containing("host route record longer than the service writes"),
              ElementsAre(" WARN tessaline_tunneld::wg: host route record longer than the service writes; the rest "
                          "is not read path=\"" + (data / "host-routes").string() + "\" routes_read=16"));
  EXPECT_EQ(read_text(data / "host-routes"), "");

  // 100 MB, none of it read into memory.
  const fs::path huge = data_folder("huge");
  write_record(huge, "");
  fs::resize_file(huge / "host-routes", 100u << 20);
  start({kHome});
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto huge_began = std::chrono::steady_clock::now();
  replay();
  EXPECT_LT(std::chrono::steady_clock::now() - huge_began, 5s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 20 * 1024) << "KiB more at the peak";
  EXPECT_EQ(fs::file_size(huge / "host-routes"), 0u);
  EXPECT_THAT(calls(), IsEmpty());
}

// A write of the record cut short leaves its temporary file; the next start removes it, and
// nothing else of that name that is not a file of ours.
TEST_F(LeftoverRoutes, LeftoverTemporariesOfTheRecordAreRemovedAtStart) {
  const fs::path data = data_folder("temporaries");
  std::ofstream(data / "host-routes.tmp-0123456789abcdef") << "203.0.113.5 192.168.1.1\n";
  std::ofstream(data / "host-routes.tmp-fedcba9876543210") << "";
  fs::create_directory(data / "host-routes.tmp-folder");
  std::ofstream(data / "tunneld.log.tmp-0123456789abcdef") << "";
  start({kHome});
  replay();
  EXPECT_FALSE(fs::exists(data / "host-routes.tmp-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(data / "host-routes.tmp-fedcba9876543210"));
  EXPECT_TRUE(fs::is_directory(data / "host-routes.tmp-folder"));
  EXPECT_TRUE(fs::exists(data / "tunneld.log.tmp-0123456789abcdef"));
  EXPECT_EQ(log.containing("removed leftover temporary file path=").size(), 2u);
  EXPECT_THAT(log.containing("removed leftover temporary file path=\"" +
                             (data / "host-routes.tmp-0123456789abcdef").string() + "\""),
              ElementsAre(" INFO tessaline_tunneld::wg: removed leftover temporary file path=\"" +
                          (data / "host-routes.tmp-0123456789abcdef").string() + "\""));
  EXPECT_THAT(calls(), IsEmpty());
}

}  // namespace
}  // namespace tessaline::tunneld::net_testing
