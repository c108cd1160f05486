# Script mode: writes OUT, a C++ source holding the bytes of each file of
# FILES (names relative to BASE, separated by "|") as a table of
# web::EmbeddedFile (src/web/embedded.h), each with an entity tag made from
# its content, given by `std::span<const EmbeddedFile> Files()` in NAMESPACE,
# declared in HEADER. zem_embed_files (Deps.cmake) runs it at build time.
#   cmake -DBASE=dir -DFILES="a|b/c" -DOUT=file.cpp -DNAMESPACE=zem::web::page
#         -DHEADER=web/page/page.h -P EmbedFiles.cmake
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${BASE}/${name}" hex HEX)
  file(SHA1 "${BASE}/${name}" sum)
  string(SUBSTRING "${sum}" 0 20 tag)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char k${i}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(k${i}), ${size}}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Written at build time by cmake/EmbedFiles.cmake from ${BASE}.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n${arrays}\n")
string(APPEND text "const EmbeddedFile kFiles[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const EmbeddedFile> Files() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}" "${text}")
