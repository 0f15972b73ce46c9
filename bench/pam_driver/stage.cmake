# Copies the PAM module, the library and the core library into STAGE under
# their installed names, with RUNPATH STAGE: the loader then searches the way
# it does for an installed module. (The build tree's RUNPATH is padded to be
# rewritten at install, and the loader would walk that long path for every
# library it looks for.)
file(MAKE_DIRECTORY ${STAGE}/security)
file(COPY_FILE ${CORE} ${STAGE}/libvexocore.so.1)
file(COPY_FILE ${LIBRARY} ${STAGE}/libvexoautoblock.so.5)
file(COPY_FILE ${MODULE} ${STAGE}/security/pam_vexoautoblock.so)
file(RPATH_SET FILE ${STAGE}/libvexoautoblock.so.5 NEW_RPATH ${STAGE})
file(RPATH_SET FILE ${STAGE}/security/pam_vexoautoblock.so NEW_RPATH ${STAGE})
