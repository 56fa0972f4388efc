# The administration GUI of the web API listener, embedded into the service.
#
# vx_embed_gui(<target>) makes the static library <target> that defines
# FindGuiFile and GuiFileETag (webapi/gui/GuiFiles.h) over every GUI file:
# the GUI's own files from webapi/webgui/ (each at its served path; the
# language fragments langs/strings/*.json merged into langs/strings.json) and
# the library files that tools/webgui/library_files.txt maps from the npm
# packages pinned in tools/webgui/package.json + package-lock.json. The
# served set must equal tools/webgui/gui_files.txt, or the build fails with
# the names. The files go into one blob that the assembler brings in with
# .incbin, so no multi-megabyte array is compiled. When node_modules is
# missing (or older than the lock file) the build runs "npm ci" there
# (vx_npm_fetch, VxNpmFetch.cmake).
# ${CMAKE_BINARY_DIR}/webgui/gui_manifest.txt lists path, source and tag.
# The project enables ASM for the blob.
include(${CMAKE_CURRENT_LIST_DIR}/VxNpmFetch.cmake)

function(vx_embed_gui target)
  set(gui_dir ${CMAKE_SOURCE_DIR}/webapi/webgui)
  set(tools_dir ${CMAKE_SOURCE_DIR}/tools/webgui)
  set(out_dir ${CMAKE_BINARY_DIR}/webgui)
  # Adding or removing a GUI file reruns the glob (and so the generator).
  file(GLOB_RECURSE gui_sources CONFIGURE_DEPENDS ${gui_dir}/*)
  vx_npm_fetch(PACKAGE_DIR ${tools_dir} WHAT "the administration GUI")
  set(fetched ${VX_NPM_STAMP})
  set(outputs ${out_dir}/gui_blob.bin ${out_dir}/GuiBlob.S ${out_dir}/GuiFiles.cpp ${out_dir}/gui_manifest.txt)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${VX_PYTHON} ${tools_dir}/embed_gui.py --source ${gui_dir}
            --libraries ${tools_dir}/library_files.txt --node-modules ${tools_dir}/node_modules
            --paths ${tools_dir}/gui_files.txt --out ${out_dir}
    DEPENDS ${gui_sources} ${fetched} ${tools_dir}/embed_gui.py ${tools_dir}/library_files.txt
            ${tools_dir}/gui_files.txt
    COMMENT "Embedding the administration GUI")
  set_source_files_properties(${out_dir}/GuiBlob.S PROPERTIES OBJECT_DEPENDS ${out_dir}/gui_blob.bin)
  add_library(${target} STATIC ${out_dir}/GuiFiles.cpp ${out_dir}/GuiBlob.S)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  set(VX_GUI_MANIFEST ${out_dir}/gui_manifest.txt PARENT_SCOPE)
endfunction()
