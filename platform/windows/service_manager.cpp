// The service manager over the Windows service control manager.
#include "tessaline/platform/service_manager.hpp"

#include <windows.h>

#include <utility>
#include <vector>

#include "wide.hpp"

namespace tessaline::platform {

// Owns one open service handle and the name the service was opened or created under, and closes
// the handle when destroyed.
struct Service::Handle {
  std::string name;
  SC_HANDLE handle = nullptr;
  ~Handle() {
    if (handle) ::CloseServiceHandle(handle);
  }
};

// Owns the service control manager handle, which is closed on destruction or by close().
struct ServiceManager::Handle {
  SC_HANDLE handle = nullptr;
  ~Handle() {
    if (handle) ::CloseServiceHandle(handle);
  }
};

namespace {

// Maps the system's error codes to the kinds callers branch on; any code not listed becomes Other.
ServiceErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ServiceErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
      return ServiceErrorKind::AccessDenied;
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      return ServiceErrorKind::Exists;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return ServiceErrorKind::MarkedForDeletion;
    default:
      return ServiceErrorKind::Other;
  }
}

// Must run right after the failing call, before another system call replaces the thread's last
// error.
std::unexpected<ServiceError> last_error() { return std::unexpected(ServiceError{kind_of(::GetLastError())}); }

// Folds the system states into four: paused counts as Running, continue-pending as StartPending
// and pause-pending as StopPending; any unlisted value becomes Stopped.
ServiceState state_from(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
      return ServiceState::StopPending;
    case SERVICE_RUNNING:
    case SERVICE_PAUSED:
      return ServiceState::Running;
    default:
      return ServiceState::Stopped;
  }
}

// An unknown start type becomes an error rather than being mapped to a guess.
ServiceResult<ServiceStartType> start_type_from(DWORD value) {
  switch (value) {
    case SERVICE_BOOT_START:
      return ServiceStartType::Boot;
    case SERVICE_SYSTEM_START:
      return ServiceStartType::System;
    case SERVICE_AUTO_START:
      return ServiceStartType::Auto;
    case SERVICE_DEMAND_START:
      return ServiceStartType::Demand;
    case SERVICE_DISABLED:
      return ServiceStartType::Disabled;
    default:
      return std::unexpected(ServiceError{ServiceErrorKind::Other, "invalid service start type value"});
  }
}

ServiceResult<ServiceErrorControl> error_control_from(DWORD value) {
  switch (value) {
    case SERVICE_ERROR_IGNORE:
      return ServiceErrorControl::Ignore;
    case SERVICE_ERROR_NORMAL:
      return ServiceErrorControl::Normal;
    case SERVICE_ERROR_SEVERE:
      return ServiceErrorControl::Severe;
    case SERVICE_ERROR_CRITICAL:
      return ServiceErrorControl::Critical;
    default:
      return std::unexpected(ServiceError{ServiceErrorKind::Other, "invalid service error control value"});
  }
}

}  // namespace

Service::Service(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

// After close(), or once moved from, handle_ is null, so no member except close() may be called.
const std::string& Service::name() const { return handle_->name; }

ServiceResult<void> Service::start() {
  if (!::StartServiceW(handle_->handle, 0, nullptr)) return last_error();
  return {};
}

// Only sends the stop control; the service may still be StopPending when this returns, which
// query_state shows.
ServiceResult<void> Service::stop() {
  SERVICE_STATUS status{};
  if (!::ControlService(handle_->handle, SERVICE_CONTROL_STOP, &status)) return last_error();
  return {};
}

ServiceResult<ServiceState> Service::query_state() {
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(handle_->handle, &status)) return last_error();
  return state_from(status.dwCurrentState);
}

// Takes two calls: the first, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER and report
// the size; any other outcome is returned as the error.
ServiceResult<ServiceConfig> Service::query_config() {
  DWORD needed = 0;
  ::QueryServiceConfigW(handle_->handle, nullptr, 0, &needed);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return last_error();
  // The strings in the config point into this same buffer, so they are converted before it goes
  // out of scope.
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(handle_->handle, config, needed, &needed)) return last_error();
  auto start_type = start_type_from(config->dwStartType);
  if (!start_type) return std::unexpected(start_type.error());
  auto error_control = error_control_from(config->dwErrorControl);
  if (!error_control) return std::unexpected(error_control.error());
  ServiceConfig out;
  // A null string from the system becomes an empty string rather than an error.
  out.display_name = config->lpDisplayName ? win::from_wide(config->lpDisplayName) : std::string();
  out.command_line = config->lpBinaryPathName ? win::from_wide(config->lpBinaryPathName) : std::string();
  out.start_type = *start_type;
  out.error_control = *error_control;
  return out;
}

ServiceResult<void> Service::set_sid_type(ServiceSidType type) {
  SERVICE_SID_INFO info{};
  // Any type other than Unrestricted or Restricted is stored as none.
  info.dwServiceSidType = type == ServiceSidType::Unrestricted ? SERVICE_SID_TYPE_UNRESTRICTED
                          : type == ServiceSidType::Restricted ? SERVICE_SID_TYPE_RESTRICTED
                                                               : SERVICE_SID_TYPE_NONE;
  if (!::ChangeServiceConfig2W(handle_->handle, SERVICE_CONFIG_SERVICE_SID_INFO, &info)) return last_error();
  return {};
}

ServiceResult<void> Service::remove() {
  // The system deletes the service only after all its handles are closed, this one included.
  if (!::DeleteService(handle_->handle)) return last_error();
  return {};
}

void Service::close() { handle_.reset(); }

ServiceManager::ServiceManager(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::~ServiceManager() = default;

// access is passed to the system unchanged as the rights wanted on the local machine's manager.
ServiceResult<ServiceManager> ServiceManager::open(AccessMask access) {
  SC_HANDLE handle = ::OpenSCManagerW(nullptr, nullptr, access);
  if (!handle) return last_error();
  auto owned = std::make_unique<Handle>();
  owned->handle = handle;
  return ServiceManager(std::move(owned));
}

ServiceResult<Service> ServiceManager::open_service(std::string_view name, AccessMask access) const {
  // The name goes to the system in UTF-16 and is kept in the handle as given.
  SC_HANDLE handle = ::OpenServiceW(handle_->handle, win::to_wide(name).c_str(), access);
  if (!handle) return last_error();
  auto owned = std::make_unique<Service::Handle>();
  owned->name = std::string(name);
  owned->handle = handle;
  return Service(std::move(owned));
}

ServiceResult<Service> ServiceManager::create_service(const NewService& spec, AccessMask access) const {
  const std::wstring name = win::to_wide(spec.name);
  const std::wstring display = win::to_wide(spec.display_name);
  const std::wstring command = win::to_wide(spec.command_line);
  // Every new service runs in its own process, starts on demand and uses normal error control; no
  // group, dependencies or account are given, so it runs as LocalSystem.
  SC_HANDLE handle = ::CreateServiceW(handle_->handle, name.c_str(), display.c_str(), access, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  if (!handle) return last_error();
  auto owned = std::make_unique<Service::Handle>();
  owned->name = spec.name;
  owned->handle = handle;
  return Service(std::move(owned));
}

ServiceResult<std::vector<std::string>> ServiceManager::list_services() const {
  std::vector<std::string> names;
  // resume carries the position from one call to the next, so each loop fetches the next batch.
  DWORD resume = 0;
  while (true) {
    DWORD needed = 0, count = 0;
    // Each call gets 64 KiB; while entries remain, the call fails with ERROR_MORE_DATA but still
    // fills in count entries.
    std::vector<unsigned char> buffer(64 * 1024);
    const BOOL done = ::EnumServicesStatusExW(handle_->handle, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                                              &resume, nullptr);
    // Any failure other than more-data ends the listing with that error and drops the names
    // gathered so far.
    if (!done && ::GetLastError() != ERROR_MORE_DATA) return last_error();
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) names.push_back(win::from_wide(entries[i].lpServiceName));
    // done is nonzero only on the call that returned the last entries.
    if (done) return names;
  }
}

void ServiceManager::close() { handle_.reset(); }

}  // namespace tessaline::platform
