# Writes the package version and the Debian changelog for the revision the
# binary was built from. Run at build time, after the version banner's source
# file is generated, so that the package names the revision of its binary.
#   -DSRC=<source dir> -DBUILD_INFO=<generated build_info.cc> -DOUT=<dir>
#   -DUPSTREAM=<x.y.z> -DMAINTAINER=<name <mail>> -DGZIP=<gzip program>
#   [-DOS_RELEASE=<file>, /etc/os-release by default: the release built on]
# The version is UPSTREAM+git<commit time>.<revision>+deb<N>: the commit's
# time in UTC to the second as one number (YYYYMMDDhhmmss), so that a later
# commit sorts higher for dpkg, and higher than the earlier
# UPSTREAM+git<day>.<revision> too, where the hash alone ordered one day's
# commits; the revision's first 7 characters, for the reader; the Debian
# release built on. It only depends on the commit and the release, so two
# builds of one commit give the same version. A build from a tree with
# uncommitted changes to tracked files ends in "+dirty" instead of the
# release: lintian wants the package's file name within 80 characters for the
# longest architecture's name, which leaves 40 for the version.
if(NOT DEFINED OS_RELEASE)
  set(OS_RELEASE /etc/os-release)
endif()
file(READ "${BUILD_INFO}" info)
if(NOT info MATCHES "const char\\* const build_info::commit = \"([^\"]*)\";")
  message(FATAL_ERROR "no commit found in ${BUILD_INFO}")
endif()
set(revision "${CMAKE_MATCH_1}")
set(dirty "")
if(revision MATCHES "^(.*)-dirty$")
  set(revision "${CMAKE_MATCH_1}")
  set(dirty "yes")
endif()
if(revision STREQUAL "unknown")
  set(revision "")
endif()

set(epoch "")
find_package(Git QUIET)
if(NOT revision STREQUAL "" AND GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" log -1 --format=%ct "${revision}" --
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9]+$")
    set(epoch "${out}")
  endif()
endif()
if(epoch STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH; pointing it at the commit time
# turns it into a formatter for that time.
if(NOT epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
string(TIMESTAMP time "%Y%m%d%H%M%S" UTC)
string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(version "${UPSTREAM}")
if(NOT revision STREQUAL "")
  # A hash is fit as it is; an override given by hand may not be: Debian
  # versions allow no upper case and few signs.
  string(TOLOWER "${revision}" revision)
  string(REGEX REPLACE "[^0-9a-z.+~]" "." revision "${revision}")
  string(SUBSTRING "${revision}" 0 7 short)
  string(APPEND version "+git${time}.${short}")
endif()

# Each release's package depends on its own release's libraries: one commit's
# packages for two releases differ in name, and a host upgraded to the later
# release takes that release's (+deb13 sorts above +deb12, +dirty above both).
if(dirty)
  string(APPEND version "+dirty")
elseif(EXISTS "${OS_RELEASE}")
  file(STRINGS "${OS_RELEASE}" os_release REGEX "^(ID|VERSION_ID)=")
  if(os_release MATCHES "(^|;)ID=\"?debian\"?(;|$)" AND os_release MATCHES "(^|;)VERSION_ID=\"?([0-9]+)\"?(;|$)")
    string(APPEND version "+deb${CMAKE_MATCH_2}")
  endif()
endif()

# The maintainer and the date are in the changelog, so a change of either
# rewrites it too.
set(text "set(CPACK_PACKAGE_VERSION \"${version}\")\n# ${MAINTAINER}  ${stamp}\n")
set(old "")
if(EXISTS "${OUT}/version.cmake")
  file(READ "${OUT}/version.cmake" old)
endif()
if(NOT old STREQUAL text OR NOT EXISTS "${OUT}/changelog.gz")
  if(revision STREQUAL "")
    set(what "Build from sources without a recorded revision.")
  else()
    set(what "Build of revision ${revision}.")
  endif()
  file(WRITE "${OUT}/changelog"
    "quarnel-swap-checker (${version}) unstable; urgency=medium\n\n"
    "  * ${what}\n\n"
    " -- ${MAINTAINER}  ${stamp}\n")
  # -n leaves name and time out of the header: same input, same bytes.
  execute_process(COMMAND "${GZIP}" -9nf "${OUT}/changelog" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUT}/changelog")
  endif()
  file(WRITE "${OUT}/version.cmake" "${text}")
endif()
