# The stand-in WireGuard tools for the Windows build, laid out as the Windows installation:
# bin/vendor/wireguard/{wireguard,wg}.exe. The tunnel service runs under the system's service manager.
set(_wg ${CMAKE_CURRENT_SOURCE_DIR}/wireguard)
add_library(tessaline_standin_live STATIC live/live_unavailable.cpp)
target_include_directories(tessaline_standin_live PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/live)
add_library(tessaline_standin_wireguard STATIC ${_wg}/standin_state.cpp ${_wg}/dump.cpp ${_wg}/tunnel_service.cpp
            ${_wg}/service_entry_windows.cpp)
target_include_directories(tessaline_standin_wireguard PUBLIC ${_wg} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/awg)
target_link_libraries(tessaline_standin_wireguard PUBLIC tessaline_platform tessaline_standin_live)

add_executable(standin_wireguard ${_wg}/wireguard_main.cpp)
target_link_libraries(standin_wireguard PRIVATE tessaline_standin_wireguard)
set_target_properties(standin_wireguard PROPERTIES OUTPUT_NAME wireguard
  RUNTIME_OUTPUT_DIRECTORY "${TESSALINE_BIN_DIR}/vendor/wireguard")

add_executable(standin_wg ${_wg}/wg_main.cpp)
target_link_libraries(standin_wg PRIVATE tessaline_standin_wireguard)
set_target_properties(standin_wg PROPERTIES OUTPUT_NAME wg RUNTIME_OUTPUT_DIRECTORY "${TESSALINE_BIN_DIR}/vendor/wireguard")
