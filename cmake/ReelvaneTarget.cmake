# The processor the programs are built for, in the kernel's and Debian's spelling
# ("x86_64", "aarch64"), and Debian's multiarch name for it ("x86_64-linux-gnu"): the
# update manifest's platform key and the library folders are taken from these, so that a
# build for another processor asks for its own packages and finds its own libraries.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" REELVANE_PROCESSOR)
if(REELVANE_PROCESSOR MATCHES "^(amd64|x64)$")
  set(REELVANE_PROCESSOR x86_64)
elseif(REELVANE_PROCESSOR STREQUAL "arm64")
  set(REELVANE_PROCESSOR aarch64)
endif()
# The compiler's multiarch name counts only when it is the named processor's: a processor
# given on the command line with the host's compiler still gets its own folders.
if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^${REELVANE_PROCESSOR}-")
  set(REELVANE_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
else()
  set(REELVANE_MULTIARCH "${REELVANE_PROCESSOR}-linux-gnu")
endif()
