# Every dependency is a Debian package installed by scripts/setup.sh; a missing one fails here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(APR REQUIRED IMPORTED_TARGET apr-1)
pkg_check_modules(APRUTIL REQUIRED IMPORTED_TARGET apr-util-1)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_openssl libevent_pthreads libevent_extra)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
# The WebRTC voice activity detector (WebRtcVad_*) of the recognizers' input detector.
find_library(OXA_WEBRTC_VAD webrtc_audio_processing REQUIRED)
if(OXA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OXA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Python with Debian's grpcio/protobuf/websockets/aiohttp/pytest (not the one first on PATH).
set(OXA_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter for the emulators")
