# Start-up cost of the desktop programs: the dynamic loader looks every symbol up along the
# process's search list, executable first, then its libraries in link order, then theirs.
# WebKitGTK's dependencies hold a few libraries that bind tens of thousands of references to
# their own symbols (libflite's voice data alone about 31,000) and sit deep in that list, so
# each such lookup walks past some hundred libraries first. Linked first, they end at once:
# about a third of the instructions before main(). None of them defines a symbol that
# another library of the process also defines, so no binding changes.
set(REELVANE_EARLY_LIBRARIES
  libflite_cmu_time_awb.so.1 libcrypto.so.3 libepoxy.so.0 libsqlite3.so.0 libyuv.so.0)

function(reelvane_early_libraries target)
  # The sanitizer runtime must stay the first library.
  if(REELVANE_SANITIZE)
    return()
  endif()
  set(paths "")
  foreach(name ${REELVANE_EARLY_LIBRARIES})
    find_library(REELVANE_EARLY_${name} NAMES ${name})
    if(REELVANE_EARLY_${name})
      list(APPEND paths ${REELVANE_EARLY_${name}})
    endif()
  endforeach()
  if(paths)
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${paths} "LINKER:--pop-state")
  endif()
endfunction()
