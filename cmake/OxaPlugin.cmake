# Plugins, the units they share, and the tests every plugin gets.
#
# A shared unit (plugins/common/...) is compiled once per namespace into a static library
# <name>_<NS>: once for each plugin that uses it (ZORV, VESK, LUMO) and once for the namespaces of
# the shared units' own tests. The plugin, its tests and its fuzzers link that library; no consumer
# compiles its sources again. Each plugin module carries its own hidden copy of the code.

set(OXA_ENGINE_TEST_DIR ${PROJECT_SOURCE_DIR}/plugins/common/test/engine)

# oxa_add_common_library(<name> [OBJECT] NAMESPACES <NS>... SOURCES ... [COMMON <name>...] [LIBS ...])
# Adds <name>_<NS> for each namespace, built with OXA_NS=<NS> and the log source <NS>_PLUGIN.
# COMMON names other shared libraries, linked in the same namespace; LIBS are plain targets.
# OBJECT makes an object library, whose objects all go into whatever links it (the entry unit).
function(oxa_add_common_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "NAMESPACES;SOURCES;COMMON;LIBS" ${ARGN})
  set(type STATIC)
  if(ARG_OBJECT)
    set(type OBJECT)
  endif()
  foreach(ns ${ARG_NAMESPACES})
    set(target ${name}_${ns})
    add_library(${target} ${type} ${ARG_SOURCES})
    target_compile_definitions(${target} PUBLIC
      OXA_NS=${ns} OXA_PLUGIN_LOG_SOURCE=${ns}_PLUGIN SDI_LOG_SOURCE=${ns}_PLUGIN)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/plugins/common ${CMAKE_CURRENT_SOURCE_DIR})
    # Linked into plugin modules, which export nothing but their entry surface.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    foreach(common ${ARG_COMMON})
      target_link_libraries(${target} PUBLIC ${common}_${ns})
    endforeach()
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  endforeach()
endfunction()

# oxa_add_plugin(<name> NAMESPACE <NS> SOURCES ... LIBS ...)
# <name>_objects: the plugin's own units and its entry unit as an object library, linking the
# shared libraries of LIBS; tests link it to get the plugin's code with its definitions and
# include directories. <name>: the module build/lib/<name>.so, exporting what the version script
# <name>.map beside the plugin's CMakeLists.txt names: its entry surface, nothing else.
function(oxa_add_plugin name)
  cmake_parse_arguments(ARG "" "NAMESPACE" "SOURCES;LIBS" ${ARGN})
  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${ARG_SOURCES})
  target_compile_definitions(${objects} PUBLIC
    OXA_NS=${ARG_NAMESPACE} OXA_PLUGIN_LOG_SOURCE=${ARG_NAMESPACE}_PLUGIN SDI_LOG_SOURCE=${ARG_NAMESPACE}_PLUGIN)
  target_include_directories(${objects} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set_target_properties(${objects} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The entry unit's objects go wherever the plugin's objects go.
  target_link_libraries(${objects} PUBLIC ${ARG_LIBS} oxa_common_entry_${ARG_NAMESPACE}
                                   INTERFACE $<TARGET_OBJECTS:oxa_common_entry_${ARG_NAMESPACE}>)

  # With everything else local, the framework code stays inside the plugin (two plugins in one
  # server never bind to each other's copy), and no template instance exported as a unique
  # symbol keeps the library from unloading.
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${name}.map)
  add_library(${name} MODULE)
  target_link_libraries(${name} PRIVATE ${objects})
  # The libraries a plugin brings along (protocol code, the shared libevent log registry) are
  # deployed beside it and found there.
  set_target_properties(${name} PROPERTIES PREFIX "" LINK_DEPENDS ${map} BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  target_link_options(${name} PRIVATE LINKER:--version-script=${map})
endfunction()

# oxa_add_plugin_tests(<plugin>)
# What every plugin is tested for, each with the shared test sources of OXA_ENGINE_TEST_DIR:
#   <plugin>_entry_test       the library loaded as the server loads it, through its entry surface
#   <plugin>_exports          the library exports exactly the entry surface of its version script
#   <plugin>_unload_test      a load, use and dlclose cycle leaves nothing of the library mapped
#   <plugin>_server_test      the plugin run by the host's server side
#   <plugin>_oxahost          the plugin driven by oxahost session scripts
#   <plugin>_config_fuzzer    the configuration loader over arbitrary documents
function(oxa_add_plugin_tests plugin)
  oxa_add_fuzzer(${plugin}_config_fuzzer
    SOURCES ${OXA_ENGINE_TEST_DIR}/fuzz/OxaConfigFuzzer.cpp
    LIBS ${plugin}_objects
    CORPUS ${OXA_ENGINE_TEST_DIR}/fuzz/corpus)
  if(NOT OXA_TESTS)
    return()
  endif()

  oxa_add_gtest(${plugin}_entry_test
    SOURCES ${OXA_ENGINE_TEST_DIR}/OxaPluginEntryTest.cpp
    LIBS oxa_engine_test_host OpenSSL::Crypto ${CMAKE_DL_LIBS}
    LABELS tsan)
  target_compile_definitions(${plugin}_entry_test PRIVATE
    OXA_TEST_PLUGIN_NAME="${plugin}" OXA_TEST_PLUGIN_PATH="$<TARGET_FILE:${plugin}>"
    OXA_TEST_SAMPLE_CONF="${PROJECT_SOURCE_DIR}/conf/${plugin}.xml")
  add_dependencies(${plugin}_entry_test ${plugin})

  get_target_property(plugin_dir ${plugin} SOURCE_DIR)
  get_target_property(plugin_defs ${plugin}_objects COMPILE_DEFINITIONS)
  list(FILTER plugin_defs INCLUDE REGEX "^OXA_NS=")
  string(REPLACE "OXA_NS=" "" plugin_ns "${plugin_defs}")
  add_test(NAME ${plugin}_exports
    COMMAND bash ${OXA_ENGINE_TEST_DIR}/check_exports.sh $<TARGET_FILE:${plugin}> ${plugin_dir}/${plugin}.map
            ${plugin_ns})

  oxa_add_gtest(${plugin}_unload_test
    SOURCES ${OXA_ENGINE_TEST_DIR}/OxaPluginUnloadTest.cpp
    LIBS oxa_engine_test_host ${CMAKE_DL_LIBS}
    LABELS tsan)
  target_compile_definitions(${plugin}_unload_test PRIVATE
    OXA_TEST_PLUGIN_NAME="${plugin}" OXA_TEST_PLUGIN_PATH="$<TARGET_FILE:${plugin}>")
  add_dependencies(${plugin}_unload_test ${plugin})

  oxa_add_gtest(${plugin}_server_test
    SOURCES ${OXA_ENGINE_TEST_DIR}/OxaPluginServerTest.cpp
    LIBS oxa_engine_test_host
    LABELS tsan)
  target_compile_definitions(${plugin}_server_test PRIVATE
    OXA_TEST_PLUGIN_NAME="${plugin}" OXA_TEST_PLUGIN_PATH="$<TARGET_FILE:${plugin}>")
  add_dependencies(${plugin}_server_test ${plugin})

  add_test(NAME ${plugin}_oxahost
    COMMAND bash ${OXA_ENGINE_TEST_DIR}/oxahost/oxahost_plugin_test.sh
            $<TARGET_FILE:oxahost> $<TARGET_FILE:${plugin}> ${plugin})
endfunction()
