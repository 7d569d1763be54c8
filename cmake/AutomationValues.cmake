# Automation values and their JSON form.
add_library(itarnvale_values STATIC
  ${PROJECT_SOURCE_DIR}/automation/Variant.cpp
  ${PROJECT_SOURCE_DIR}/automation/JsonValue.cpp)
target_include_directories(itarnvale_values PUBLIC ${PROJECT_SOURCE_DIR}/automation)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(itarnvale_values PUBLIC itarnvale_core nlohmann_json::nlohmann_json)

# The main-thread apartment and the remote endpoint.
add_library(itarnvale_endpoint STATIC
  ${PROJECT_SOURCE_DIR}/automation/Apartment.cpp
  ${PROJECT_SOURCE_DIR}/automation/RemoteEndpoint.cpp
  ${PROJECT_SOURCE_DIR}/automation/UpgradeRequest.cpp
  ${PROJECT_SOURCE_DIR}/automation/RpcClient.cpp
  ${PROJECT_SOURCE_DIR}/automation/SocketFile.cpp)
target_include_directories(itarnvale_endpoint PUBLIC ${PROJECT_SOURCE_DIR}/automation)
target_link_libraries(itarnvale_endpoint PUBLIC itarnvale_values Threads::Threads)

# The object model served over the endpoint (needs the type library).
if(TARGET itarnvale_automation)
  add_library(itarnvale_server_model STATIC ${PROJECT_SOURCE_DIR}/automation/AutomationServer.cpp)
  target_link_libraries(itarnvale_server_model PUBLIC itarnvale_endpoint itarnvale_automation)
endif()
