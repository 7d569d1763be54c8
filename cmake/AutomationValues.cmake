# Automation values and their JSON form.
add_library(itarnvale_values STATIC
  ${PROJECT_SOURCE_DIR}/automation/Variant.cpp
  ${PROJECT_SOURCE_DIR}/automation/JsonValue.cpp)
target_include_directories(itarnvale_values PUBLIC ${PROJECT_SOURCE_DIR}/automation)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(itarnvale_values PUBLIC itarnvale_core nlohmann_json::nlohmann_json)
