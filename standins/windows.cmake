# The stand-in outside tools for the Windows build, laid out as the Windows installation:
# bin/vendor/wireguard/{wireguard,wg}.exe and bin/vendor/awg/{awg.exe,tunnel.dll}. The tunnel
# services run under the system's service manager.
set(_wg ${CMAKE_CURRENT_SOURCE_DIR}/wireguard)
set(_awg ${CMAKE_CURRENT_SOURCE_DIR}/awg)
add_library(tessaline_standin_live STATIC live/live_unavailable.cpp)
target_include_directories(tessaline_standin_live PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/live)
add_library(tessaline_standin_wireguard STATIC ${_wg}/standin_state.cpp ${_wg}/dump.cpp ${_wg}/tunnel_service.cpp
            ${_wg}/service_entry_windows.cpp ${_awg}/windows/process_identity.cpp)
target_include_directories(tessaline_standin_wireguard PUBLIC ${_wg} PRIVATE ${_awg})
target_link_libraries(tessaline_standin_wireguard PUBLIC tessaline_platform tessaline_standin_live)
tessaline_warnings(tessaline_standin_wireguard)

add_executable(standin_wireguard ${_wg}/wireguard_main.cpp)
target_link_libraries(standin_wireguard PRIVATE tessaline_standin_wireguard)
set_target_properties(standin_wireguard PROPERTIES OUTPUT_NAME wireguard
  RUNTIME_OUTPUT_DIRECTORY "${TESSALINE_BIN_DIR}/vendor/wireguard")

add_executable(standin_wg ${_wg}/wg_main.cpp)
target_link_libraries(standin_wg PRIVATE tessaline_standin_wireguard)
set_target_properties(standin_wg PROPERTIES OUTPUT_NAME wg RUNTIME_OUTPUT_DIRECTORY "${TESSALINE_BIN_DIR}/vendor/wireguard")

# The AmneziaWG reader is the same program; it reads the tunnels the stand-in library runs.
add_executable(standin_awg ${_wg}/wg_main.cpp)
target_link_libraries(standin_awg PRIVATE tessaline_standin_wireguard)
set_target_properties(standin_awg PROPERTIES OUTPUT_NAME awg RUNTIME_OUTPUT_DIRECTORY "${TESSALINE_BIN_DIR}/vendor/awg")

# The AmneziaWG tunnel library beside the launcher: a self-contained DLL (Wine has no MinGW
# runtime DLLs) whose one export carries the tunnel's service.
add_library(standin_tunnel_library SHARED ${_awg}/tunnel_library.cpp ${_awg}/conf_check.cpp
            ${_awg}/windows/tunnel_host.cpp ${_awg}/windows/process_identity.cpp)
target_include_directories(standin_tunnel_library PRIVATE ${_awg} ${_awg}/windows)
target_link_libraries(standin_tunnel_library PRIVATE tessaline_standin_live tessaline_common advapi32)
target_link_options(standin_tunnel_library PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(standin_tunnel_library PROPERTIES PREFIX "" OUTPUT_NAME tunnel
  RUNTIME_OUTPUT_DIRECTORY "${TESSALINE_BIN_DIR}/vendor/awg")
tessaline_warnings(standin_tunnel_library)

# The stand-in WebView2 runtime: bin/WebView2Loader.dll beside tessaline-vpn.exe.
add_subdirectory(webview2)
