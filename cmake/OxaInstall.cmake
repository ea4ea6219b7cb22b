# Installation and the Debian package. The install prefix is laid out as a speech server's root:
#
#   <prefix>/plugin/    the three plugins and the libraries they bring (found through RUNPATH $ORIGIN)
#   <prefix>/bin/       oxahost and voxprobe
#   <prefix>/lib/       libmrcphost.so, the host layer of oxahost and voxprobe (never of a plugin)
#   <prefix>/conf/      the plugins' documents and voxprobe's client profiles (conffiles of the package)
#   <prefix>/data/      the operator's credentials, key files, CA files and grammars (left empty)
#   <prefix>/var/       what the plugins write: status/, utterances, detail records, cached waveforms
#   <prefix>/log/       voxprobe's log
#   <prefix>/examples/  grammars and spoken audio for a first recognition with voxprobe
#   <prefix>/doc/       README.md and docs/operators.md
#
# Without an explicit CMAKE_INSTALL_PREFIX the prefix is /opt/oxa, as in the package.
include_guard(GLOBAL)

set(OXA_PACKAGE_PREFIX /opt/oxa)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${OXA_PACKAGE_PREFIX} CACHE PATH "Install prefix (a server root)" FORCE)
endif()

set(OXA_INSTALL_PLUGINDIR plugin)
set(OXA_INSTALL_BINDIR bin)
set(OXA_INSTALL_LIBDIR lib)
set(OXA_INSTALL_CONFDIR conf)
set(OXA_INSTALL_DATADIR data)
set(OXA_INSTALL_VARDIR var)
set(OXA_INSTALL_LOGDIR log)
set(OXA_INSTALL_EXAMPLESDIR examples)
set(OXA_INSTALL_DOCDIR doc)

# Plugins carry RUNPATH $ORIGIN only (oxa_add_plugin); the libraries beside them need nothing of ours.
install(TARGETS oxazorv oxavesk oxalumo oxa_google_speech_protos oxa_webhook_proto oxa_event_log_hub
        LIBRARY DESTINATION ${OXA_INSTALL_PLUGINDIR})
install(TARGETS mrcphost LIBRARY DESTINATION ${OXA_INSTALL_LIBDIR})
set_target_properties(oxahost voxprobe PROPERTIES INSTALL_RPATH "$ORIGIN/../${OXA_INSTALL_LIBDIR}")
install(TARGETS oxahost voxprobe RUNTIME DESTINATION ${OXA_INSTALL_BINDIR})

set(OXA_SAMPLE_DOCUMENTS
  ${PROJECT_SOURCE_DIR}/conf/oxazorv.xml
  ${PROJECT_SOURCE_DIR}/conf/oxavesk.xml
  ${PROJECT_SOURCE_DIR}/conf/oxalumo.xml
  ${PROJECT_SOURCE_DIR}/conf/oxaazurevoices.xml
  ${PROJECT_SOURCE_DIR}/conf/asrclient.xml)
install(FILES ${OXA_SAMPLE_DOCUMENTS} DESTINATION ${OXA_INSTALL_CONFDIR})
install(DIRECTORY DESTINATION ${OXA_INSTALL_DATADIR})
install(DIRECTORY DESTINATION ${OXA_INSTALL_VARDIR}/status)
install(DIRECTORY DESTINATION ${OXA_INSTALL_LOGDIR})

# The demo's grammars and the audio espeak-ng speaks at build time (target demo_data).
install(FILES
  ${PROJECT_SOURCE_DIR}/demo/data/grammar.xml
  ${PROJECT_SOURCE_DIR}/demo/data/yesno.xml
  ${PROJECT_SOURCE_DIR}/demo/data/operator.grxml
  ${PROJECT_SOURCE_DIR}/demo/data/params.txt
  ${OXA_DEMO_DATA_DIR}/one.wav
  ${OXA_DEMO_DATA_DIR}/yes.wav
  ${OXA_DEMO_DATA_DIR}/speak_to_representative.wav
  ${OXA_DEMO_DATA_DIR}/speak_to_representative-16kHz.wav
  DESTINATION ${OXA_INSTALL_EXAMPLESDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operators.md
        DESTINATION ${OXA_INSTALL_DOCDIR})

# One Debian package with everything above under /opt/oxa. Its Depends come from dpkg-shlibdeps
# over the installed ELF files; the libraries of plugin/ and lib/ are the package's own.
set(OXA_DEB_NAME oxa-speech-plugins)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${OXA_DEB_NAME})
set(CPACK_PACKAGE_VENDOR "oxa")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cloud speech plugins for an MRCP speech server")
set(CPACK_PACKAGE_DESCRIPTION "Google Speech-to-Text recognizer (oxazorv), Azure Speech recognizer (oxavesk)
and Azure text-to-speech synthesizer (oxalumo) plugins for an MRCP speech server,
with voxprobe (a recognition client for smoke tests) and oxahost (a plugin host
driven by session scripts). Installed under ${OXA_PACKAGE_PREFIX}.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${OXA_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(OXA_PACKAGE_MAINTAINER "oxa maintainers <maintainers@oxa.invalid>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OXA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${OXA_PACKAGE_PREFIX}/${OXA_INSTALL_PLUGINDIR} ${OXA_PACKAGE_PREFIX}/${OXA_INSTALL_LIBDIR})
# The Azure plugins trust the system's CA store unless a document names its own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(OXA_DEB_CONTROL_DIR ${CMAKE_BINARY_DIR}/packaging/deb)
set(OXA_DEB_CONFFILES)
foreach(doc ${OXA_SAMPLE_DOCUMENTS})
  get_filename_component(doc_name ${doc} NAME)
  string(APPEND OXA_DEB_CONFFILES "${OXA_PACKAGE_PREFIX}/${OXA_INSTALL_CONFDIR}/${doc_name}\n")
endforeach()
file(WRITE ${OXA_DEB_CONTROL_DIR}/conffiles ${OXA_DEB_CONFFILES})
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/postrm.in ${OXA_DEB_CONTROL_DIR}/postrm @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${OXA_DEB_CONTROL_DIR}/conffiles ${OXA_DEB_CONTROL_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
