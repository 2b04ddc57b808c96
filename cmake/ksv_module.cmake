# A module of the installer: a static library of the sources it names, on the modules and
# libraries it uses. Headers are included as "<module>/<file>.h" from src/.
function(ksv_module name)
  cmake_parse_arguments(PARSE_ARGV 1 module "" "" "SOURCES;USES")
  add_library(${name} STATIC ${module_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${module_USES})
  if(KSV_SANITIZE)
    target_compile_options(${name} PUBLIC ${KSV_SANITIZER_FLAGS})
    target_link_options(${name} PUBLIC ${KSV_SANITIZER_LINK_FLAGS})
  endif()
endfunction()
