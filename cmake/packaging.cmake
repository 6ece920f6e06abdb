# SPDX-License-Identifier: BSD-2-Clause
# Two Debian packages from one build (cpack -G DEB), one per install component: qv-keygen, the
# dialog program with its desktop entry, icons, metainfo and manual page, and qv-keygen-cli, the
# terminal program and its manual page, which a server can take without Qt. Each one's
# dependencies are found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL qv-keygen qv-keygen-cli)
set(CPACK_PACKAGE_NAME qv-keygen)
set(CPACK_PACKAGE_VENDOR "The QV-keygen developers")
set(CPACK_PACKAGE_CONTACT "${QVK_MAINTAINER}")
# Each description's first line is its package's summary; the rest fits 80 columns (and holds no
# semicolon: a CMake list).
set(about_keys
  "QV-keygen manages the RSA identity key with which an SSH protocol 1\n"
  "client logs a user in. It generates a key and saves it as an identity\n"
  "file with its one-line public key file, changes the passphrase or the\n"
  "comment of an identity file, and shows the fingerprint of a key.\n")
string(CONCAT CPACK_DEBIAN_QV-KEYGEN_DESCRIPTION
  "SSH protocol 1 RSA identity key generator (desktop program)\n" ${about_keys}
  "This package holds the desktop program, qv-keygen (Qt 6), which makes\n"
  "1024-bit keys.")
string(CONCAT CPACK_DEBIAN_QV-KEYGEN-CLI_DESCRIPTION
  "SSH protocol 1 RSA identity key generator (command line)\n" ${about_keys}
  "This package holds qv-keygen-cli, which runs the same commands from a\n"
  "terminal or a script, without a window system, makes keys of 1024 bits\n"
  "or, with --bits, of up to 8192, shows the public key line of an\n"
  "identity file, and finds the weak keys among many (shared primes by\n"
  "batch GCD, the same key, close primes, small factors, short keys, bad\n"
  "exponents). Its bash completion comes with it.")
set(CPACK_DEBIAN_QV-KEYGEN_PACKAGE_NAME qv-keygen)
set(CPACK_DEBIAN_QV-KEYGEN-CLI_PACKAGE_NAME qv-keygen-cli)
set(CPACK_DEBIAN_QV-KEYGEN_PACKAGE_RECOMMENDS qv-keygen-cli)
set(CPACK_DEBIAN_PACKAGE_SOURCE qv-keygen)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# A stripped install drops the compiler's notes too, as Debian's own packages do. This runs
# after the programs' own install rules, which come from the folders added before this file.
foreach(program qv-keygen qv-keygen-cli)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${program})
endforeach()
