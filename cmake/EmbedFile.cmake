# Script mode: turns INPUT into a C++ source defining quillet::embedded::SYMBOL.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <span>\n\n"
"namespace quillet::embedded {\nnamespace {\nalignas(16) const unsigned char data[${size} + 1] = {\n${bytes}0};\n}\n"
"extern const std::span<const unsigned char> ${SYMBOL};\n"
"const std::span<const unsigned char> ${SYMBOL}{data, ${size}};\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
