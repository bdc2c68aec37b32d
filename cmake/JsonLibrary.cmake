# qm_use_json(TARGET): TARGET compiles with nlohmann-json (header only).
# On Linux through its CMake package; the cross compiler takes the host's
# copy through a folder of its own (one for the whole build), so that it
# sees no other host header.
function(qm_use_json target)
  if(WIN32)
    set(links ${PROJECT_BINARY_DIR}/json_include)
    if(NOT EXISTS ${links}/nlohmann)
      find_path(QM_HOST_JSON_INCLUDE nlohmann/json.hpp
        PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
      if(NOT QM_HOST_JSON_INCLUDE)
        message(FATAL_ERROR "nlohmann/json.hpp not found (Debian: nlohmann-json3-dev)")
      endif()
      file(MAKE_DIRECTORY ${links})
      file(CREATE_LINK ${QM_HOST_JSON_INCLUDE}/nlohmann ${links}/nlohmann SYMBOLIC)
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${links})
  else()
    find_package(nlohmann_json 3 REQUIRED)
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  endif()
endfunction()
