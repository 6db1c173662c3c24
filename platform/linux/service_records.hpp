#pragma once
// The records of the service-manager stand-in: one folder per service in the state folder, named
// after the service name in small letters, every access under one lock on the state folder.
// A test can make operations fail with a "faults" file there: lines of
// "<operation> <service name or *> <kind>", kinds access_denied, not_found, exists,
// marked_for_deletion, other; operations open_manager, open_service, create, start, stop,
// query_state, query_config, set_sid_type, delete.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detached_process.hpp"
#include "tessaline/platform/service_manager.hpp"

namespace tessaline::platform::detail {

std::filesystem::path services_dir();

// Held for the life of the object; every read and write of records happens under it.
class RecordsLock {
 public:
  // With create, the state folder is made when missing; without, a missing folder gives none.
  static std::optional<RecordsLock> take(bool create);
  RecordsLock(RecordsLock&& other) noexcept;
  RecordsLock& operator=(RecordsLock&&) = delete;
  ~RecordsLock();

 private:
  explicit RecordsLock(int fd) : fd_(fd) {}
  int fd_;
};

struct ServiceRecord {
  std::string name;  // as created
  std::string display_name;
  std::string command_line;
  std::string start_type = "demand";
  std::string error_control = "normal";
  std::string sid_type = "none";
  std::optional<ProcessIdentity> process;
  bool stop_requested = false;
  bool marked_for_deletion = false;
};

bool valid_service_name(std::string_view name);
std::string record_key(std::string_view name);

// The record, or none when it does not exist. A deleted service whose process has ended is
// removed here, so it reads as gone.
std::optional<ServiceRecord> load_record(std::string_view name);
bool store_record(const ServiceRecord& record);
// The record's files in the given folder.
bool store_record_in(const std::filesystem::path& dir, const ServiceRecord& record);
// Writes a new record whole (a temporary folder renamed into place); false when one exists. A
// folder without a whole record, left by a writer that was killed, is replaced.
bool create_record(const ServiceRecord& record);
void remove_record(std::string_view name);
std::vector<std::string> record_names();

// Where a service's own output goes.
std::filesystem::path output_path(std::string_view name);

std::optional<ServiceErrorKind> injected_fault(std::string_view operation, std::string_view name);

}  // namespace tessaline::platform::detail
