# Where the programs go. mivona-desktop finds its helper programs in the "resources" folder
# beside its own executable (the real file, through /proc/self/exe):
#   build tree:  build/desktop/mivona-desktop, build/desktop/resources/<helper>
#   install:     <prefix>/lib/mivona/mivona-desktop, <prefix>/lib/mivona/resources/<helper>,
#                <prefix>/lib/mivona/libonnxruntime.so.1 and a link <prefix>/bin/mivona-desktop
# so an installed copy runs from anywhere, and lib/mivona is the whole of it.
set(MIVONA_RESOURCE_DIR ${PROJECT_BINARY_DIR}/desktop/resources)
set(MIVONA_INSTALL_DIR lib/mivona)
file(MAKE_DIRECTORY ${MIVONA_RESOURCE_DIR})

# A helper program of mivona-desktop: built into the build tree's resources folder and
# installed into the installed one. Called once per helper target, from its own folder.
function(mivona_helper_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MIVONA_RESOURCE_DIR})
  install(TARGETS ${target} RUNTIME DESTINATION ${MIVONA_INSTALL_DIR}/resources)
endfunction()
