// Handing an address or a file to the desktop: the browser for the app's
// address, the default application (or the file manager) for a file.
#pragma once

#include <filesystem>
#include <string>

namespace velmor::ui {

// Starts the desktop's opener on `address` and returns at once; the child
// is reaped on a thread of its own. Failures are ignored: the address is
// also printed for the person.
void open_detached(const std::string& address);

enum class OpenHow { Open, Reveal };
// Opens the file (or shows it in the file manager) and waits for the
// opener; true when it exited with status 0.
bool open_file(const std::filesystem::path& file, OpenHow how);

}  // namespace velmor::ui
