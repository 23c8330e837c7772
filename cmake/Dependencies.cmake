# Every outside library the system uses comes from Debian (scripts/setup).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network WebSockets DBus)

pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-rtp-1.0)
# libnice, the ICE agent under webrtcbin: its sockets get kernel filters
# (remote/peer/ice_socket_filter.hpp).
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
# The link tests' own link shaper (tools/link_shaper.cpp) takes packets from
# an NFQUEUE queue.
pkg_check_modules(NFQUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue)
# libavcodec is opened at run time (remote/media/avcodec_library.hpp), so
# only its headers here: linked, it and the codec libraries it pulls in would
# load before main in every program. libavutil is linked.
pkg_check_modules(AVCODEC REQUIRED libavcodec)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
add_library(FFmpeg::AV INTERFACE IMPORTED)
target_include_directories(FFmpeg::AV INTERFACE ${AVCODEC_INCLUDE_DIRS})
target_link_libraries(FFmpeg::AV INTERFACE PkgConfig::AVUTIL ${CMAKE_DL_LIBS})
# Debian's libyuv ships no pkg-config file.
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(YUV_LIBRARY NAMES yuv REQUIRED)
add_library(LibYuv::LibYuv INTERFACE IMPORTED)
target_include_directories(LibYuv::LibYuv INTERFACE ${YUV_INCLUDE_DIR})
target_link_libraries(LibYuv::LibYuv INTERFACE ${YUV_LIBRARY})
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-damage xcb-randr xcb-xtest xcb-xinput xcb-xfixes xcb-screensaver)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
