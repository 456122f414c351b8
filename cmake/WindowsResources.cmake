# A version resource and the manifest for a Windows program (packaging/windows): the project's version,
# the program's name and a one-line description.
function(measure_windows_resources target description)
  set(MEASURE_RC_NAME ${target})
  set(MEASURE_RC_DESCRIPTION "${description}")
  set(MEASURE_RC_VERSION_DOTTED "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(MEASURE_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(out ${CMAKE_BINARY_DIR}/windows-resources/${target})
  set(MEASURE_RC_MANIFEST ${out}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest ${MEASURE_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${out}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${out}/${target}.rc)
  # windres reads the manifest named in the resource script; a change to it rebuilds the resource.
  set_source_files_properties(${out}/${target}.rc TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS
                              ${MEASURE_RC_MANIFEST})
endfunction()
