# Turns the two word-list files into a C++ source with their constant texts.
# The files end with a line feed; the texts do not.
function(embed name path out_var)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "0a$" "" hex "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out_var} "extern const char ${name}[] = {${bytes}};\nextern const unsigned long ${name}Size = ${size};\n" PARENT_SCOPE)
endfunction()

embed(kEnglishWordListText ${ENGLISH} english)
embed(kSimplifiedChineseWordListText ${CHINESE} chinese)
file(WRITE ${OUT} "// Generated from crypto/hdwallet/data at build time.\nnamespace crypto::hdwallet::internal {\n${english}${chinese}}\n")
