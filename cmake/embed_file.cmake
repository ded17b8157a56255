# cmake -DIN=<file> -DOUT=<cpp> -DNAME=<symbol> -DNAMESPACE=<ns> -P embed_file.cmake
#
# Writes OUT defining `const unsigned char NAME Bytes[]` and `const
# std::size_t NAME Size` in NAMESPACE with the bytes of IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n\nextern const unsigned char ${NAME}Bytes[];\nextern const std::size_t ${NAME}Size;\nconst unsigned char ${NAME}Bytes[] = {\n${bytes}0x00};\nconst std::size_t ${NAME}Size = ${size};\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME ${OUT}.tmp ${OUT})
