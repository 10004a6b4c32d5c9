# GameResources/ beside every executable: the build folder's bin/GameResources holds links to the
# source folders that are used as they are, and real folders for what the build generates
# (spv/ from shaders/, mods/ with the native libraries, sounds/ with the generated sounds).
set(PELMORA_RESOURCES_SRC ${CMAKE_SOURCE_DIR}/GameResources)
# Earlier builds linked sounds/ to the source folder: generated files must not land there.
if(IS_SYMLINK ${PELMORA_RESOURCES_OUT}/sounds)
  file(REMOVE ${PELMORA_RESOURCES_OUT}/sounds)
endif()
file(MAKE_DIRECTORY ${PELMORA_RESOURCES_OUT} ${PELMORA_RESOURCES_OUT}/spv ${PELMORA_RESOURCES_OUT}/mods
     ${PELMORA_RESOURCES_OUT}/sounds)
foreach(sub scripts models img fonts)
  if(EXISTS ${PELMORA_RESOURCES_SRC}/${sub} AND NOT EXISTS ${PELMORA_RESOURCES_OUT}/${sub})
    file(CREATE_LINK ${PELMORA_RESOURCES_SRC}/${sub} ${PELMORA_RESOURCES_OUT}/${sub} SYMBOLIC)
  endif()
endforeach()

# Entries of mods/ and sounds/ in the source tree (scripts, descriptions, recorded sounds) are
# linked one by one, so what the build makes there never lands in the source tree.
foreach(sub mods sounds)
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
# Sounds: the tones of our generator, and songs it writes as WAV for oggenc to encode.
set(sounds_out ${PELMORA_RESOURCES_OUT}/sounds)
set(song_sources ${CMAKE_BINARY_DIR}/generated/songs)
set(songs dawn dusk)
set(song_waves)
foreach(song ${songs})
  list(APPEND song_waves ${song_sources}/${song}.wav)
endforeach()
add_custom_command(OUTPUT ${sounds_out}/chime.wav ${sounds_out}/hum.wav ${song_waves}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/generate_sounds.py ${sounds_out} ${song_sources}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/generate_sounds.py
  COMMENT "Generating sounds")
set(sound_outputs ${sounds_out}/chime.wav ${sounds_out}/hum.wav)
foreach(song ${songs})
  set(out ${sounds_out}/music/${song}.ogg)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sounds_out}/music
    COMMAND ${PELMORA_OGGENC} --quiet --quality 3 --serial 1 --output ${out} ${song_sources}/${song}.wav
    DEPENDS ${song_sources}/${song}.wav
    COMMENT "oggenc ${song}")
  list(APPEND sound_outputs ${out})
endforeach()

add_custom_target(pelmora_resources ALL DEPENDS ${spv_outputs} ${sound_outputs})
