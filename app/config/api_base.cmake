# The API base normaliser, its own small target on top of the URL parser.
# Included by app/config/CMakeLists.txt.
add_library(app_config_api_base STATIC ${CMAKE_CURRENT_LIST_DIR}/api_base.cpp)
target_include_directories(app_config_api_base PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(app_config_api_base PUBLIC platform_core PRIVATE platform_url ICU::uc)
