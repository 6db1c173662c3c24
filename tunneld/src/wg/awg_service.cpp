#include "wg/awg_service.hpp"

namespace tessaline::tunneld::wg {

asio::awaitable<Result<void>> install_awg_tunnel(std::string, std::filesystem::path,
                                                 std::optional<std::filesystem::path>) {
  co_return fail("locate awg launcher: AmneziaWG tunnel services are not available in this build");
}

asio::awaitable<Result<void>> uninstall_awg_service(std::string) { co_return Result<void>{}; }

}  // namespace tessaline::tunneld::wg
