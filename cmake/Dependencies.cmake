# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto libssl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)

find_path(RANDOMX_INCLUDE_DIR randomx.h REQUIRED)
find_library(RANDOMX_LIBRARY randomx REQUIRED)
add_library(orv_randomx INTERFACE)
target_include_directories(orv_randomx SYSTEM INTERFACE ${RANDOMX_INCLUDE_DIR})
target_link_libraries(orv_randomx INTERFACE ${RANDOMX_LIBRARY})

find_path(BDB_INCLUDE_DIR db_cxx.h REQUIRED)
find_library(BDB_CXX_LIBRARY NAMES db_cxx-5.3 db_cxx REQUIRED)
add_library(orv_bdb INTERFACE)
target_include_directories(orv_bdb SYSTEM INTERFACE ${BDB_INCLUDE_DIR})
target_link_libraries(orv_bdb INTERFACE ${BDB_CXX_LIBRARY})

find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(orv_json INTERFACE)
target_include_directories(orv_json SYSTEM INTERFACE ${NLOHMANN_JSON_INCLUDE_DIR})
