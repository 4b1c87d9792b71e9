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

# A desktop program: the executable `name`, a launcher that links GTK alone and maps the
# main window at once, and beside it the module `name`-app.so that holds the rest of the
# program with WebKit and the build settings compiled from `ARGN`. The module exports only
# its entry, so its copies of our libraries never meet another's.
function(reelvane_desktop_program name)
  set(module ${name}-app)
  add_library(${module} MODULE ${PROJECT_SOURCE_DIR}/src/launcher/module_entry.cpp ${ARGN})
  target_link_libraries(${module} PRIVATE reelvane_shell)
  set_target_properties(${module} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_link_options(${module} PRIVATE "LINKER:--exclude-libs,ALL")
  if(NOT REELVANE_SANITIZE)
    target_link_options(${module} PRIVATE "LINKER:--no-undefined")
  endif()
  reelvane_early_libraries(${module})

  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/launcher/launcher.cpp)
  target_link_libraries(${name} PRIVATE reelvane_common reelvane_gtk_window reelvane_main_window_description
    fmt::fmt ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE REELVANE_MODULE_FILE="$<TARGET_FILE_NAME:${module}>")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(${name} ${module})
endfunction()
