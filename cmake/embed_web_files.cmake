# Turns the files named in a list into a C++ table compiled into velmor.
# Run as: cmake -DLIST=<list file> -DOUT=<generated .cpp> -P embed_web_files.cmake
# Each line of the list is "{served path}|{file}"; the content type comes
# from the file's extension.
cmake_minimum_required(VERSION 3.25)

function(content_type_of file out)
  get_filename_component(ext "${file}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types
    ".html=text/html\; charset=utf-8"
    ".js=text/javascript\; charset=utf-8"
    ".mjs=text/javascript\; charset=utf-8"
    ".css=text/css\; charset=utf-8"
    ".json=application/json\; charset=utf-8"
    ".svg=image/svg+xml"
    ".png=image/png"
    ".jpg=image/jpeg"
    ".ico=image/x-icon"
    ".woff2=font/woff2"
    ".txt=text/plain\; charset=utf-8")
  set(type "application/octet-stream")
  foreach(pair IN LISTS types)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    if(key STREQUAL ext)
      math(EXPR start "${eq} + 1")
      string(SUBSTRING "${pair}" ${start} -1 type)
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

file(STRINGS "${LIST}" entries)
set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} served)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${entry}" ${start} -1 file)
  content_type_of("${file}" type)
  file(SIZE "${file}" size)
  if(size EQUAL 0)
    string(APPEND arrays "const unsigned char file_${index}[1] = {0};\n")
  else()
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Lines of 32 bytes keep the generated source readable by editors.
    string(REPEAT "0x..," 32 line)
    string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "const unsigned char file_${index}[] = {\n${bytes}};\n")
  endif()
  string(APPEND rows "    {\"${served}\", \"${type}\", {reinterpret_cast<const char*>(file_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from web/ by cmake/embed_web_files.cmake; do not edit.
#include \"ui/web_files.h\"

#include <array>

namespace velmor::ui {
namespace {
${arrays}
const std::array<WebFile, ${index}> kFiles = {{
${rows}}};
}  // namespace

std::span<const WebFile> web_files() { return kFiles; }

}  // namespace velmor::ui
")
file(WRITE "${OUT}.new" "${source}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
