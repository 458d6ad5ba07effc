# The version line's stamp. A release build passes SELLBOX_RELEASE_VERSION,
# _COMMIT and _BUILT; a build from a git checkout takes what it lacks from
# git: the newest v-tag as the version ("0.0.0-dev" before the first tag, so
# the compatibility windows a catalog opens for every version apply to it),
# the commit, and the commit's date, which keeps a rebuild of one commit
# byte for byte the same. Outside git the unstamped defaults stay.
set(SELLBOX_RELEASE_VERSION "" CACHE STRING "release name; empty: from git")
set(SELLBOX_RELEASE_COMMIT "" CACHE STRING "source commit; empty: from git")
set(SELLBOX_RELEASE_BUILT "" CACHE STRING "build time, RFC 3339 UTC; empty: the commit's date")

set(SELLBOX_VERSION "dev")
set(SELLBOX_COMMIT "none")
set(SELLBOX_BUILT "unknown")

find_program(SELLBOX_GIT git)
if(SELLBOX_GIT AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  function(sellbox_git out)
    execute_process(COMMAND ${SELLBOX_GIT} ${ARGN} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(${out} "${text}" PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  endfunction()
  sellbox_git(commit rev-parse --short=12 HEAD)
  # A commit or checkout moves HEAD's log: the next build stamps anew.
  sellbox_git(gitdir rev-parse --absolute-git-dir)
  foreach(moved HEAD logs/HEAD)
    if(gitdir AND EXISTS "${gitdir}/${moved}")
      set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${gitdir}/${moved}")
    endif()
  endforeach()
  if(commit)
    set(SELLBOX_COMMIT "${commit}")
    set(ENV{TZ} "UTC")
    sellbox_git(built log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD)
    if(built)
      set(SELLBOX_BUILT "${built}")
    endif()
    set(SELLBOX_VERSION "0.0.0-dev")
    sellbox_git(tag describe --tags --match "v[0-9]*" --abbrev=0 HEAD)
    if(tag)
      string(REGEX REPLACE "^v" "" SELLBOX_VERSION "${tag}")
      sellbox_git(since rev-list --count "${tag}..HEAD")
      if(since AND NOT since STREQUAL "0")
        # Build metadata orders as the tag itself.
        set(SELLBOX_VERSION "${SELLBOX_VERSION}+${since}.g${commit}")
      endif()
    endif()
  endif()
endif()

foreach(part VERSION COMMIT BUILT)
  if(NOT SELLBOX_RELEASE_${part} STREQUAL "")
    set(SELLBOX_${part} "${SELLBOX_RELEASE_${part}}")
  endif()
endforeach()
