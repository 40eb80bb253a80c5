# Writes the package version and the Debian changelog for the sources' revision.
# Run at build time (like the version banner), so that a package built after a
# new commit never carries the revision of an older configure run.
#   -DSRC=<source dir> -DOUT=<dir> -DUPSTREAM=<x.y.z> -DMAINTAINER=<name <mail>>
#   -DGZIP=<gzip program>
# The version is UPSTREAM+git<commit date>.<revision>: it only depends on the
# commit, so two builds of one commit give the same version. "+dirty" marks a
# build from a tree with uncommitted changes to tracked files.
set(revision "")
set(epoch "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" log -1 --format=%h%n%ct --abbrev=12
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(revision "${CMAKE_MATCH_1}")
    set(epoch "${CMAKE_MATCH_2}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
# Same override as the version banner, for builds from an exported tree.
if(DEFINED ENV{QSC_COMMIT})
  set(revision "$ENV{QSC_COMMIT}")
  set(dirty "")
  if(revision MATCHES "^(.*)-dirty$")
    set(revision "${CMAKE_MATCH_1}")
    set(dirty "yes")
  endif()
  set(epoch "")
endif()
if(epoch STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH; pointing it at the commit time
# turns it into a formatter for that time.
if(NOT epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
string(TIMESTAMP day "%Y%m%d" UTC)
string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(version "${UPSTREAM}")
if(NOT revision STREQUAL "")
  # Debian versions allow no upper case; a hash never has any.
  string(TOLOWER "${revision}" revision)
  string(APPEND version "+git${day}.${revision}")
  if(dirty)
    string(APPEND version "+dirty")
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
