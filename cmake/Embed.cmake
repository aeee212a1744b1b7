# quillet_embed(target NAME symbol FILE path)
# Compiles a file into the target as `extern const std::span<const unsigned char> symbol`
# inside namespace quillet::embedded, so assets and page scripts stay real files.
set(QUILLET_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)
function(quillet_embed target)
  cmake_parse_arguments(E "" "NAME;FILE" "" ${ARGN})
  get_filename_component(abs ${E_FILE} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_NAME}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DSYMBOL=${E_NAME} -P ${QUILLET_EMBED_SCRIPT}
    DEPENDS ${abs} ${QUILLET_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
