# Text helpers shared by the console commands and the receive worker. Only the
# message record's declaration is needed from the device library's header.
add_library(frame_text STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_text.cpp)
target_include_directories(frame_text PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/device/include)
