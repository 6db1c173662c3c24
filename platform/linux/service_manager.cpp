// Linux stand-in for the service manager, over the records of service_records.hpp. Services run
// as detached processes; the stop control is SIGTERM.
#include "tessaline/platform/service_manager.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "service_records.hpp"
#include "tessaline/common/windows_command_line.hpp"

namespace tessaline::platform {

using detail::RecordsLock;
using detail::ServiceRecord;

// Keeps only the name and the access granted at open. Every call reloads the record under the
// lock, so the handle holds no service state.
struct Service::Handle {
  std::string name;
  AccessMask access = 0;
};

// The manager handle holds only its access mask, which is checked on each manager call.
struct ServiceManager::Handle {
  AccessMask access = 0;
};

namespace {

std::unexpected<ServiceError> error(ServiceErrorKind kind) { return std::unexpected(ServiceError{kind}); }

// Treats the services folder as the sign that any record can exist; an error while checking counts
// as absent.
bool records_exist() {
  std::error_code ec;
  return std::filesystem::is_directory(detail::services_dir(), ec);
}

// The common start of every operation: the lock, then an injected fault if a test asked for one.
// Only creating a service makes the state folder; without it there is no service to find.
ServiceResult<RecordsLock> begin(std::string_view operation, std::string_view name, bool create = false) {
  // A lock failure counts as NotFound only when this is not a create and no records folder exists;
  // otherwise it is Other. A fault injected for this operation and name is returned after the lock
  // is taken.
  auto lock = RecordsLock::take(create);
  if (!lock) return error(create || records_exist() ? ServiceErrorKind::Other : ServiceErrorKind::NotFound);
  if (auto fault = detail::injected_fault(operation, name)) return error(*fault);
  return std::move(*lock);
}

// Every failure to load maps to NotFound, whatever its cause.
ServiceResult<ServiceRecord> load(std::string_view name) {
  auto record = detail::load_record(name);
  if (!record) return error(ServiceErrorKind::NotFound);
  return std::move(*record);
}

// An unknown word gives Other with a message, so query_config fails on a record holding a bad
// value.
ServiceResult<ServiceStartType> start_type_from(std::string_view word) {
  if (word == "boot") return ServiceStartType::Boot;
  if (word == "system") return ServiceStartType::System;
  if (word == "auto") return ServiceStartType::Auto;
  if (word == "demand") return ServiceStartType::Demand;
  if (word == "disabled") return ServiceStartType::Disabled;
  return std::unexpected(ServiceError{ServiceErrorKind::Other, "invalid service start type value"});
}

ServiceResult<ServiceErrorControl> error_control_from(std::string_view word) {
  if (word == "ignore") return ServiceErrorControl::Ignore;
  if (word == "normal") return ServiceErrorControl::Normal;
  if (word == "severe") return ServiceErrorControl::Severe;
  if (word == "critical") return ServiceErrorControl::Critical;
  return std::unexpected(ServiceError{ServiceErrorKind::Other, "invalid service error control value"});
}

// The return after the switch covers values outside the enum.
std::string sid_type_word(ServiceSidType type) {
  switch (type) {
    case ServiceSidType::None:
      return "none";
    case ServiceSidType::Unrestricted:
      return "unrestricted";
    case ServiceSidType::Restricted:
      return "restricted";
  }
  return "none";
}

}  // namespace

Service::Service(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;
// After close, every operation returns Other and name() returns an empty string.
void Service::close() { handle_.reset(); }

const std::string& Service::name() const {
  // A static empty string, so the returned reference stays valid on a closed service.
  static const std::string closed;
  return handle_ ? handle_->name : closed;
}

// Order: lock, then access, then record. With no records folder, the result is NotFound even
// without start access.
ServiceResult<void> Service::start() {
  if (!handle_) return error(ServiceErrorKind::Other);
  auto lock = begin("start", handle_->name);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kServiceStart)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(handle_->name);
  if (!record) return std::unexpected(record.error());
  if (record->marked_for_deletion) return error(ServiceErrorKind::MarkedForDeletion);
  // A stored process means the service counts as running, so a second start is refused.
  if (record->process) return error(ServiceErrorKind::Other);  // already running
  if (record->start_type == "disabled") return error(ServiceErrorKind::Other);
  // The stored command line is split into argv. The child gets its name and the records folder in
  // its environment, and its output goes to the service's output path.
  const auto argv = split_command_line(record->command_line);
  const auto started = detail::spawn_detached(
      argv, {"TESSALINE_SERVICE_NAME=" + record->name, "TESSALINE_SERVICES_DIR=" + detail::services_dir().string()},
      detail::output_path(record->name));
  if (!started) return error(ServiceErrorKind::Other);
  // Clearing stop_requested makes query_state report Running rather than StopPending.
  record->process = *started;
  record->stop_requested = false;
  if (!detail::store_record(*record)) return error(ServiceErrorKind::Other);
  return {};
}

ServiceResult<void> Service::stop() {
  if (!handle_) return error(ServiceErrorKind::Other);
  auto lock = begin("stop", handle_->name);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kServiceStop)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(handle_->name);
  if (!record) return std::unexpected(record.error());
  if (!record->process) return error(ServiceErrorKind::Other);  // not active
  // ESRCH, a process already gone, still counts as a successful stop.
  if (::kill(record->process->pid, SIGTERM) != 0 && errno != ESRCH) return error(ServiceErrorKind::Other);
  record->stop_requested = true;
  (void)detail::store_record(*record);
  return {};
}

ServiceResult<ServiceState> Service::query_state() {
  if (!handle_) return error(ServiceErrorKind::Other);
  auto lock = begin("query_state", handle_->name);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kServiceQueryStatus)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(handle_->name);
  if (!record) return std::unexpected(record.error());
  // The state comes only from the record: no process means Stopped, a process with a stop
  // requested means StopPending, and otherwise Running. Whether the pid still lives is not
  // checked.
  if (!record->process) return ServiceState::Stopped;
  return record->stop_requested ? ServiceState::StopPending : ServiceState::Running;
}

ServiceResult<ServiceConfig> Service::query_config() {
  if (!handle_) return error(ServiceErrorKind::Other);
  auto lock = begin("query_config", handle_->name);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kServiceQueryConfig)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(handle_->name);
  if (!record) return std::unexpected(record.error());
  // Both stored words must parse, or the whole query fails.
  const auto start_type = start_type_from(record->start_type);
  if (!start_type) return std::unexpected(start_type.error());
  const auto error_control = error_control_from(record->error_control);
  if (!error_control) return std::unexpected(error_control.error());
  return ServiceConfig{record->display_name, record->command_line, *start_type, *error_control};
}

ServiceResult<void> Service::set_sid_type(ServiceSidType type) {
  if (!handle_) return error(ServiceErrorKind::Other);
  auto lock = begin("set_sid_type", handle_->name);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kServiceChangeConfig)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(handle_->name);
  if (!record) return std::unexpected(record.error());
  if (record->marked_for_deletion) return error(ServiceErrorKind::MarkedForDeletion);
  // Stores the word form, for example Restricted becomes "restricted".
  record->sid_type = sid_type_word(type);
  if (!detail::store_record(*record)) return error(ServiceErrorKind::Other);
  return {};
}

ServiceResult<void> Service::remove() {
  if (!handle_) return error(ServiceErrorKind::Other);
  auto lock = begin("delete", handle_->name);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kServiceDelete)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(handle_->name);
  if (!record) return std::unexpected(record.error());
  if (record->marked_for_deletion) return error(ServiceErrorKind::MarkedForDeletion);
  // A service with no process is removed at once, and success is returned whatever remove_record
  // does. A running one is only marked, after which start, set_sid_type, remove and create under
  // its name report MarkedForDeletion.
  if (!record->process) {
    detail::remove_record(record->name);
    return {};
  }
  record->marked_for_deletion = true;
  if (!detail::store_record(*record)) return error(ServiceErrorKind::Other);
  return {};
}

ServiceManager::ServiceManager(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::~ServiceManager() = default;
void ServiceManager::close() { handle_.reset(); }

ServiceResult<ServiceManager> ServiceManager::open(AccessMask access) {
  // With no records folder, open succeeds without taking the lock. The lock taken here is released
  // at the end of the block, so the manager holds none.
  if (records_exist()) {
    auto lock = begin("open_manager", "*");
    if (!lock) return std::unexpected(lock.error());
  }
  return ServiceManager(std::make_unique<Handle>(Handle{access}));
}

ServiceResult<Service> ServiceManager::open_service(std::string_view name, AccessMask access) const {
  if (!handle_) return error(ServiceErrorKind::Other);
  // The name is checked before the lock, so an invalid name never reaches the records.
  if (!detail::valid_service_name(name)) return error(ServiceErrorKind::Other);
  auto lock = begin("open_service", name);
  if (!lock) return std::unexpected(lock.error());
  // Only the manager's connect right is checked here. The access asked for the service is stored
  // as is and checked by each later call.
  if (!(handle_->access & kManagerConnect)) return error(ServiceErrorKind::AccessDenied);
  auto record = load(name);
  if (!record) return std::unexpected(record.error());
  return Service(std::make_unique<Service::Handle>(Service::Handle{record->name, access}));
}

ServiceResult<Service> ServiceManager::create_service(const NewService& spec, AccessMask access) const {
  if (!handle_) return error(ServiceErrorKind::Other);
  if (!detail::valid_service_name(spec.name)) return error(ServiceErrorKind::Other);
  // create set to true lets the lock make the state folder.
  auto lock = begin("create", spec.name, true);
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kManagerCreateService)) return error(ServiceErrorKind::AccessDenied);
  // A pending-removal record blocks reuse of its name with MarkedForDeletion; any other existing
  // record gives Exists.
  if (auto existing = detail::load_record(spec.name)) {
    return error(existing->marked_for_deletion ? ServiceErrorKind::MarkedForDeletion : ServiceErrorKind::Exists);
  }
  // Fields not copied from spec keep ServiceRecord's defaults.
  ServiceRecord record;
  record.name = spec.name;
  record.display_name = spec.display_name;
  record.command_line = spec.command_line;
  if (!detail::create_record(record)) return error(ServiceErrorKind::Other);
  return Service(std::make_unique<Service::Handle>(Service::Handle{spec.name, access}));
}

ServiceResult<std::vector<std::string>> ServiceManager::list_services() const {
  if (!handle_) return error(ServiceErrorKind::Other);
  // With no records folder, the list is empty and neither the lock nor the enumerate right is
  // checked.
  if (!records_exist()) return std::vector<std::string>{};
  auto lock = begin("list", "*");
  if (!lock) return std::unexpected(lock.error());
  if (!(handle_->access & kManagerEnumerate)) return error(ServiceErrorKind::AccessDenied);
  return detail::record_names();
}

}  // namespace tessaline::platform
