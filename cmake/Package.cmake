# The Debian package: cpack -G DEB (or the package target) in a release build
# makes zem_<version>_amd64.deb with the service, zem-cli, the tool folder and
# the README. The packaged tools' own packages and the shared libraries the
# binaries link (found by dpkg-shlibdeps: libdeflate0 for our advpng and
# advdef, libimagequant0 and libjxl0.7 for our pngquant-mod among them) are
# its dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zem)
set(CPACK_PACKAGE_VENDOR "zem developers")
set(CPACK_PACKAGE_CONTACT "zem developers <zem@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local image-compression service and its terminal front end")
set(CPACK_PACKAGE_DESCRIPTION
    "zem compresses PNG, JPEG and GIF images in place (keeping the originals) or into a folder. The service is driven over gRPC-Web on 127.0.0.1; zem-cli drives it from the terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gifsicle, webp")
include(CPack)
