# The Debian package (`make package`): everything the install rules put under the prefix,
# rooted at /usr, with the dependencies read from the binaries' shared libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbin-ai)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR QuorAI)
set(CPACK_PACKAGE_CONTACT QuorAI)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI-powered code editor")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The desktop application of the Quorbin AI code editor: the editor in its own\n"
  "window, chat with a local language model from an installed Jan, model\n"
  "downloads, web search, reading local documents (PDF and Word included), and\n"
  "running code with the compilers installed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps its debug information; the package ships the stripped binaries.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorbin-ai_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The folder picker runs zenity and the opener xdg-open; the host starts and works without
# them, so they are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
