# GameResources/ beside every executable: the build folder's bin/GameResources holds links to the
# source folders that are used as they are, and real folders for what the build generates
# (spv/ from shaders/, mods/ with the native libraries, img/ with the generated lookup tables).
set(PELMORA_RESOURCES_SRC ${CMAKE_SOURCE_DIR}/GameResources)
# img/ was once a link to the source folder: the generated tables must never land there.
if(IS_SYMLINK ${PELMORA_RESOURCES_OUT}/img)
  file(REMOVE ${PELMORA_RESOURCES_OUT}/img)
endif()
file(MAKE_DIRECTORY ${PELMORA_RESOURCES_OUT} ${PELMORA_RESOURCES_OUT}/spv ${PELMORA_RESOURCES_OUT}/mods
     ${PELMORA_RESOURCES_OUT}/img)
foreach(sub scripts models fonts sounds)
  if(EXISTS ${PELMORA_RESOURCES_SRC}/${sub} AND NOT EXISTS ${PELMORA_RESOURCES_OUT}/${sub})
    file(CREATE_LINK ${PELMORA_RESOURCES_SRC}/${sub} ${PELMORA_RESOURCES_OUT}/${sub} SYMBOLIC)
  endif()
endforeach()

# Data files of mods/ and img/ in the source tree are linked one by one, so the native libraries
# built into mods/ and the tables generated into img/ never land in the source tree.
foreach(sub mods img)
  file(GLOB entries LIST_DIRECTORIES true ${PELMORA_RESOURCES_SRC}/${sub}/*)
  foreach(entry ${entries})
    get_filename_component(n ${entry} NAME)
    if(NOT EXISTS ${PELMORA_RESOURCES_OUT}/${sub}/${n})
      file(CREATE_LINK ${entry} ${PELMORA_RESOURCES_OUT}/${sub}/${n} SYMBOLIC)
    endif()
  endforeach()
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
# The renderer's lookup tables (BRDF, atmosphere, object cube map), computed at build time by our
# generator from the values in Source/render/AtmosphereConfig.h. The generator is always built
# optimised and without sanitizers: it is a build step, and the inscatter table is 32 MiB.
add_executable(pelmora_tablegen
  ${CMAKE_SOURCE_DIR}/tools/tablegen/TableGenerator.cpp
  ${CMAKE_SOURCE_DIR}/tools/tablegen/AtmosphereTables.cpp
  ${CMAKE_SOURCE_DIR}/tools/tablegen/LightingTables.cpp)
target_include_directories(pelmora_tablegen PRIVATE ${CMAKE_SOURCE_DIR}/Source)
target_link_libraries(pelmora_tablegen PRIVATE glm::glm Threads::Threads)
target_compile_options(pelmora_tablegen PRIVATE -O2 -fno-sanitize=all)
target_link_options(pelmora_tablegen PRIVATE -fno-sanitize=all)
set_target_properties(pelmora_tablegen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(table_outputs
  ${PELMORA_RESOURCES_OUT}/img/brdf.RAW
  ${PELMORA_RESOURCES_OUT}/img/atmo/transmittance.RAW
  ${PELMORA_RESOURCES_OUT}/img/atmo/irradiance.RAW
  ${PELMORA_RESOURCES_OUT}/img/atmo/inscatter.RAW)
foreach(face RANGE 5)
  foreach(level RANGE 6)
    list(APPEND table_outputs ${PELMORA_RESOURCES_OUT}/img/objectPBR/pbr_${face}_${level}.RAW)
  endforeach()
endforeach()
add_custom_command(OUTPUT ${table_outputs}
  COMMAND pelmora_tablegen ${PELMORA_RESOURCES_OUT}/img
  DEPENDS pelmora_tablegen
  COMMENT "Generating the lookup tables in GameResources/img")

add_custom_target(pelmora_resources ALL DEPENDS ${spv_outputs} ${table_outputs})
