# GameResources/ beside every executable: the build folder's bin/GameResources holds links to the
# source folders that are used as they are, and real folders for what the build generates
# (spv/ from shaders/, mods/ with the native libraries).
set(PELMORA_RESOURCES_SRC ${CMAKE_SOURCE_DIR}/GameResources)
file(MAKE_DIRECTORY ${PELMORA_RESOURCES_OUT} ${PELMORA_RESOURCES_OUT}/spv ${PELMORA_RESOURCES_OUT}/mods)
foreach(sub scripts models img fonts sounds)
  if(EXISTS ${PELMORA_RESOURCES_SRC}/${sub} AND NOT EXISTS ${PELMORA_RESOURCES_OUT}/${sub})
    file(CREATE_LINK ${PELMORA_RESOURCES_SRC}/${sub} ${PELMORA_RESOURCES_OUT}/${sub} SYMBOLIC)
  endif()
endforeach()

# Data files of mods/ in the source tree (scripts, descriptions) are linked one by one, so the
# native libraries built into mods/ never land in the source tree.
file(GLOB mod_entries LIST_DIRECTORIES true ${PELMORA_RESOURCES_SRC}/mods/*)
foreach(entry ${mod_entries})
  get_filename_component(n ${entry} NAME)
  if(NOT EXISTS ${PELMORA_RESOURCES_OUT}/mods/${n})
    file(CREATE_LINK ${entry} ${PELMORA_RESOURCES_OUT}/mods/${n} SYMBOLIC)
  endif()
endforeach()

file(GLOB_RECURSE shader_sources CONFIGURE_DEPENDS
     ${PELMORA_RESOURCES_SRC}/shaders/*.vert ${PELMORA_RESOURCES_SRC}/shaders/*.frag
     ${PELMORA_RESOURCES_SRC}/shaders/*.comp ${PELMORA_RESOURCES_SRC}/shaders/*.geom)
set(spv_outputs)
foreach(src ${shader_sources})
  file(RELATIVE_PATH rel ${PELMORA_RESOURCES_SRC}/shaders ${src})
  set(out ${PELMORA_RESOURCES_OUT}/spv/${rel}.spv)
  get_filename_component(out_dir ${out} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND Vulkan::glslc --target-env=vulkan1.2 -I ${PELMORA_RESOURCES_SRC}/shaders -o ${out} ${src}
    DEPENDS ${src}
    COMMENT "glslc ${rel}")
  list(APPEND spv_outputs ${out})
endforeach()
add_custom_target(pelmora_resources ALL DEPENDS ${spv_outputs})
