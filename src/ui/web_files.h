// The web app's files, compiled into the program from web/ at build time
// (see cmake/embed_web_files.cmake and src/ui/CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace velmor::ui {

struct WebFile {
  std::string_view path;          // where it is served: "/js/app.js", "/fonts/Geist-Variable.woff2"
  std::string_view content_type;  // from the file's extension
  std::string_view bytes;
};

// Every compiled-in file, in no particular order.
std::span<const WebFile> web_files();
// The file served at `path` (without query), if there is one.
const WebFile* find_web_file(std::string_view path);

}  // namespace velmor::ui
