# oxa_add_e2e_cases(PLUGIN LAUNCHER [runner options...]): every folder under the calling test
# folder's e2e/ is an end-to-end case of PLUGIN, run by run_e2e.sh beside this file against the
# emulator of emulators/LAUNCHER; each must hold its session.oxa.
function(oxa_add_e2e_cases plugin launcher)
  file(GLOB cases LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*)
  foreach(case_dir ${cases})
    if(NOT IS_DIRECTORY ${case_dir})
      continue()
    endif()
    get_filename_component(case ${case_dir} NAME)
    if(NOT EXISTS ${case_dir}/session.oxa)
      message(FATAL_ERROR "${plugin} end-to-end case ${case} has no session.oxa")
    endif()
    add_test(NAME ${plugin}_e2e_${case}
      COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_e2e.sh ${ARGN} ${plugin} ${launcher}
              $<TARGET_FILE:oxahost> $<TARGET_FILE:${plugin}> ${CMAKE_BINARY_DIR} ${case_dir})
    set_tests_properties(${plugin}_e2e_${case} PROPERTIES LABELS "e2e;emulator" TIMEOUT 60)
  endforeach()
endfunction()
