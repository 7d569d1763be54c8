# Debian packages installed by scripts/install-deps.
find_package(Threads REQUIRED)

# SOCI ships no CMake configuration on Debian: find its headers and libraries.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
foreach(lib soci_core soci_sqlite3 soci_postgresql soci_mysql)
  find_library(${lib}_LIBRARY ${lib} REQUIRED)
endforeach()
find_path(PQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql REQUIRED)
find_path(MARIADB_INCLUDE_DIR mysql.h PATH_SUFFIXES mariadb mysql REQUIRED)
find_library(PQ_LIBRARY pq REQUIRED)
find_library(MARIADB_LIBRARY NAMES mariadb mysqlclient REQUIRED)
find_library(SQLITE3_LIBRARY sqlite3 REQUIRED)

add_library(soci INTERFACE)
target_include_directories(soci INTERFACE ${SOCI_INCLUDE_DIR} ${SOCI_INCLUDE_DIR}/soci
  ${PQ_INCLUDE_DIR} ${MARIADB_INCLUDE_DIR})
target_link_libraries(soci INTERFACE
  ${soci_sqlite3_LIBRARY} ${soci_postgresql_LIBRARY} ${soci_mysql_LIBRARY} ${soci_core_LIBRARY}
  ${SQLITE3_LIBRARY} ${PQ_LIBRARY} ${MARIADB_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)

if(ITARNVALE_TESTS)
  find_package(GTest REQUIRED)
endif()
