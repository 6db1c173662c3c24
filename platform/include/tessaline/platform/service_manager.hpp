#pragma once
// The service manager: named services, each a registered command line that the manager runs as a
// process of its own. The interface follows the Windows service control manager (handles opened
// with access rights, typed errors), so a Win32 implementation fits under it. On Linux it is a
// small manager of our own whose records live in a state folder (TESSALINE_SERVICES_DIR, else
// "Tessaline-services" under ProgramData or /var/lib); names are compared without regard to
// ASCII case, as Windows does.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// The wrapper's description of a failed system call; the kind tells callers what went wrong.
inline constexpr std::string_view kFailedCallText = "IO error in winapi call";

enum class ServiceErrorKind { NotFound, AccessDenied, Exists, MarkedForDeletion, Other };

struct ServiceError {
  ServiceErrorKind kind = ServiceErrorKind::Other;
  std::string message{kFailedCallText};
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// Access rights, with the values Windows gives them.
using AccessMask = std::uint32_t;
inline constexpr AccessMask kManagerConnect = 0x0001;
inline constexpr AccessMask kManagerCreateService = 0x0002;
inline constexpr AccessMask kManagerEnumerate = 0x0004;
inline constexpr AccessMask kServiceQueryConfig = 0x0001;
inline constexpr AccessMask kServiceChangeConfig = 0x0002;
inline constexpr AccessMask kServiceQueryStatus = 0x0004;
inline constexpr AccessMask kServiceStart = 0x0010;
inline constexpr AccessMask kServiceStop = 0x0020;
inline constexpr AccessMask kServiceDelete = 0x10000;

enum class ServiceState { Stopped, StartPending, StopPending, Running };
enum class ServiceStartType { Boot, System, Auto, Demand, Disabled };
enum class ServiceErrorControl { Ignore, Normal, Severe, Critical };
enum class ServiceSidType { None, Unrestricted, Restricted };

struct ServiceConfig {
  std::string display_name;
  std::string command_line;  // the program path and its arguments, as one Windows command line
  ServiceStartType start_type = ServiceStartType::Demand;
  ServiceErrorControl error_control = ServiceErrorControl::Normal;
};

// A service of its own process, started on demand, normal error control, no load order group,
// tag or dependencies, running as LocalSystem.
struct NewService {
  std::string name;
  std::string display_name;
  std::string command_line;
};

// An open service; closed when it goes.
class Service {
 public:
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();

  const std::string& name() const;
  // Starts the service without arguments.
  ServiceResult<void> start();
  // Sends the stop control; fails for a service that is not running.
  ServiceResult<void> stop();
  ServiceResult<ServiceState> query_state();
  ServiceResult<ServiceConfig> query_config();
  ServiceResult<void> set_sid_type(ServiceSidType type);
  // Deletes the service; a running one is only marked and goes once its process has ended.
  ServiceResult<void> remove();
  void close();

  struct Handle;
  explicit Service(std::unique_ptr<Handle> handle);

 private:
  std::unique_ptr<Handle> handle_;
};

// The service manager of the local computer; closed when it goes.
class ServiceManager {
 public:
  static ServiceResult<ServiceManager> open(AccessMask access);

  ServiceManager(ServiceManager&&) noexcept;
  ServiceManager& operator=(ServiceManager&&) noexcept;
  ~ServiceManager();

  ServiceResult<Service> open_service(std::string_view name, AccessMask access) const;
  // Fails with Exists when a service of that name is registered, and with MarkedForDeletion
  // while a deleted one still runs.
  ServiceResult<Service> create_service(const NewService& spec, AccessMask access) const;
  // The names of every registered service (needs kManagerEnumerate).
  ServiceResult<std::vector<std::string>> list_services() const;
  void close();

  struct Handle;
  explicit ServiceManager(std::unique_ptr<Handle> handle);

 private:
  std::unique_ptr<Handle> handle_;
};

}  // namespace tessaline::platform
