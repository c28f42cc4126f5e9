# qp_inproc_server(<target> SOURCES...): an in-process automation server.
# It is a plain shared library that exports the four registration entry points
# and nothing else; everything else stays hidden behind the version script.
function(qp_inproc_server target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/inproc_server.map"
    "-Wl,--no-undefined")
  target_link_libraries(${target} PRIVATE qp_automation)
endfunction()
