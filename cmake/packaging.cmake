# The Debian package (cpack -G DEB): both programs, the desktop entry, the icons, the manual
# page and the AppStream metainfo, with its dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-keygen)
set(CPACK_PACKAGE_VENDOR "The QV-keygen developers")
set(CPACK_PACKAGE_CONTACT "${QVK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH protocol 1 RSA identity key generator")
# The extended description, in lines that fit 80 columns (and no semicolon: a CMake list).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "QV-keygen manages the RSA identity key with which an SSH protocol 1\n"
  "client logs a user in. It generates a 1024-bit key and saves it as an\n"
  "identity file with its one-line public key file, changes the passphrase\n"
  "or the comment of an identity file, and shows the fingerprint of a key.\n"
  "qv-keygen is the desktop program (Qt 6), qv-keygen-cli runs the same\n"
  "commands from a terminal or a script.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
