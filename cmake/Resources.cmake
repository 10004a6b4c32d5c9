# GameResources/ beside every executable: the build folder's bin/GameResources holds links to the
# source folders that are used as they are, and real folders for what the build generates
# (spv/ from shaders/, mods/ with the native libraries, models/ from our model generator, img/ with
# the lookup tables our table generator computes, fonts/ with the bitmap fonts our font generator
# renders, sounds/ with the generated sounds).
set(PELMORA_RESOURCES_SRC ${CMAKE_SOURCE_DIR}/GameResources)
# Build folders made before these were generated link them to the source tree: generated files
# must never land there.
foreach(sub models img fonts sounds)
  if(IS_SYMLINK ${PELMORA_RESOURCES_OUT}/${sub})
    file(REMOVE ${PELMORA_RESOURCES_OUT}/${sub})
  endif()
endforeach()
file(MAKE_DIRECTORY ${PELMORA_RESOURCES_OUT} ${PELMORA_RESOURCES_OUT}/spv ${PELMORA_RESOURCES_OUT}/mods
     ${PELMORA_RESOURCES_OUT}/models ${PELMORA_RESOURCES_OUT}/img ${PELMORA_RESOURCES_OUT}/fonts
     ${PELMORA_RESOURCES_OUT}/sounds)
foreach(sub scripts storefront)
  if(EXISTS ${PELMORA_RESOURCES_SRC}/${sub} AND NOT EXISTS ${PELMORA_RESOURCES_OUT}/${sub})
    file(CREATE_LINK ${PELMORA_RESOURCES_SRC}/${sub} ${PELMORA_RESOURCES_OUT}/${sub} SYMBOLIC)
  endif()
endforeach()

# Data files of mods/, img/ and sounds/ in the source tree are linked one by one, so the native
# libraries built into mods/, the tables generated into img/ and the generated sounds never land
# in the source tree.
foreach(sub mods img sounds)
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
    COMMAND Vulkan::glslc --target-env=vulkan1.2 -I ${PELMORA_RESOURCES_SRC}/shaders -MD -MF ${out}.d -o ${out} ${src}
    DEPENDS ${src}
    DEPFILE ${out}.d
    COMMENT "glslc ${rel}")
  list(APPEND spv_outputs ${out})
endforeach()
# The models: written from vertex lists by our generator (tools/modelgen), a small C++ program
# built here, which needs nothing beyond the compiler and glm. Its library part also serves tests
# and benchmarks that write model files of their own.
add_library(pelmora_modelgen STATIC ${CMAKE_SOURCE_DIR}/tools/modelgen/GlbWriter.cpp
            ${CMAKE_SOURCE_DIR}/tools/modelgen/Shapes.cpp ${CMAKE_SOURCE_DIR}/tools/modelgen/ModelTable.cpp)
target_include_directories(pelmora_modelgen PUBLIC ${CMAKE_SOURCE_DIR}/tools/modelgen)
target_link_libraries(pelmora_modelgen PUBLIC glm::glm)
add_executable(pelmora_model_generator ${CMAKE_SOURCE_DIR}/tools/modelgen/main.cpp)
target_link_libraries(pelmora_model_generator PRIVATE pelmora_modelgen)
set_target_properties(pelmora_model_generator PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(models_stamp ${CMAKE_BINARY_DIR}/tools/models.stamp)
add_custom_command(OUTPUT ${models_stamp}
  COMMAND pelmora_model_generator ${PELMORA_RESOURCES_OUT}/models
  COMMAND ${CMAKE_COMMAND} -E touch ${models_stamp}
  DEPENDS pelmora_model_generator
  COMMENT "Writing models into GameResources/models")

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

# The bitmap fonts: DejaVu Sans (Debian's fonts-dejavu-core) rendered with FreeType by our font
# generator into fonts/fontFiles, fonts/maps and fonts/normalMaps. Built optimised and without
# sanitizers like the table generator: it is a build step.
find_file(PELMORA_DEJAVU_SANS DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH REQUIRED)
add_executable(pelmora_fontgen ${CMAKE_SOURCE_DIR}/tools/fontgen/FontGenerator.cpp)
target_link_libraries(pelmora_fontgen PRIVATE Freetype::Freetype PkgConfig::STB)
target_compile_options(pelmora_fontgen PRIVATE -O2 -fno-sanitize=all)
target_link_options(pelmora_fontgen PRIVATE -fno-sanitize=all)
set_target_properties(pelmora_fontgen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(fonts_stamp ${CMAKE_BINARY_DIR}/tools/fonts.stamp)
add_custom_command(OUTPUT ${fonts_stamp}
  COMMAND pelmora_fontgen ${PELMORA_DEJAVU_SANS} ${PELMORA_RESOURCES_OUT}/fonts
  COMMAND ${CMAKE_COMMAND} -E touch ${fonts_stamp}
  DEPENDS pelmora_fontgen ${PELMORA_DEJAVU_SANS}
  COMMENT "Rendering the bitmap fonts into GameResources/fonts")

# Sounds: the tones of our generator (tools/soundgen), and songs it writes as WAV for oggenc
# (Debian's vorbis-tools) to encode to Ogg Vorbis.
add_executable(pelmora_sound_generator ${CMAKE_SOURCE_DIR}/tools/soundgen/main.cpp)
set_target_properties(pelmora_sound_generator PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(sounds_out ${PELMORA_RESOURCES_OUT}/sounds)
set(song_sources ${CMAKE_BINARY_DIR}/generated/songs)
set(songs dawn dusk)
set(song_waves)
foreach(song ${songs})
  list(APPEND song_waves ${song_sources}/${song}.wav)
endforeach()
set(sounds_stamp ${CMAKE_BINARY_DIR}/tools/sounds.stamp)
add_custom_command(OUTPUT ${sounds_stamp}
  BYPRODUCTS ${sounds_out}/chime.wav ${sounds_out}/hum.wav ${song_waves}
  COMMAND pelmora_sound_generator ${sounds_out} ${song_sources}
  COMMAND ${CMAKE_COMMAND} -E touch ${sounds_stamp}
  DEPENDS pelmora_sound_generator
  COMMENT "Writing sounds into GameResources/sounds")
set(sound_outputs ${sounds_stamp})
foreach(song ${songs})
  set(out ${sounds_out}/music/${song}.ogg)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sounds_out}/music
    COMMAND ${PELMORA_OGGENC} --quiet --quality 3 --serial 1 --output ${out} ${song_sources}/${song}.wav
    DEPENDS ${sounds_stamp}
    COMMENT "oggenc ${song}")
  list(APPEND sound_outputs ${out})
endforeach()

# The images of the views, the object renderer and the controller glyphs (masks, object textures,
# decals, controllerGlyphs/, the terrain renderer's images), written by our image generator (tools/imagegen) with stb_image_write.
add_executable(pelmora_imagegen ${CMAKE_SOURCE_DIR}/tools/imagegen/ImageGenerator.cpp
  ${CMAKE_SOURCE_DIR}/tools/imagegen/ControllerGlyphs.cpp ${CMAKE_SOURCE_DIR}/tools/imagegen/TerrainImages.cpp
  ${CMAKE_SOURCE_DIR}/tools/imagegen/GlobeImages.cpp)
target_link_libraries(pelmora_imagegen PRIVATE PkgConfig::STB)
target_compile_options(pelmora_imagegen PRIVATE -O2 -fno-sanitize=all)
target_link_options(pelmora_imagegen PRIVATE -fno-sanitize=all)
set_target_properties(pelmora_imagegen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(image_outputs)
foreach(image circleMask256 white8 objectTextures objectTexturesNormal objectDecals
              terrainTri terrainDetail terrainDetailNormal waterNoise1 terrainDecals star terrainTriIndex
              terrainTriNew)
  list(APPEND image_outputs ${PELMORA_RESOURCES_OUT}/img/${image}.png)
endforeach()
set(images_stamp ${CMAKE_BINARY_DIR}/tools/images.stamp)
add_custom_command(OUTPUT ${image_outputs} ${images_stamp}
  COMMAND pelmora_imagegen ${PELMORA_RESOURCES_OUT}/img
  COMMAND ${CMAKE_COMMAND} -E touch ${images_stamp}
  DEPENDS pelmora_imagegen
  COMMENT "Writing the generated images into GameResources/img")

add_custom_target(pelmora_resources ALL DEPENDS ${spv_outputs} ${models_stamp} ${table_outputs} ${sound_outputs}
  ${fonts_stamp} ${image_outputs} ${images_stamp})
