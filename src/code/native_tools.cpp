// The built-in coder's hands: every path it names is held inside the
// repository, and the repository's own test command is the only program it
// runs besides git's read-only listing and search.
#include "code/native_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/files.h"
#include "core/utf8.h"

namespace velmor::code {

namespace {

using nlohmann::json;

constexpr std::size_t kListed = 200;
constexpr std::size_t kSearchLines = 60;
// Measured in characters of the line-numbered text, not in bytes or lines.
constexpr std::size_t kReadWindow = 12000;
// A file larger than this is not read whole into the conversation's reach;
// search finds what is in it.
constexpr std::uintmax_t kLargestRead = 16 * 1024 * 1024;

// Missing keys, non-string values and non-object arguments all give "", which the callers treat as
// absent.
std::string string_arg(const json& arguments, const char* key) {
  if (!arguments.is_object()) return "";
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : "";
}

// No directory entry at all. A symbolic link whose target is missing is an
// entry: treating it as absent would let a write through it land wherever
// it points.
bool no_entry(const fs::path& path) {
  // lstat does not follow a final symlink, so a dangling link still counts as an entry.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  // Only "does not exist" answers count as no entry. Any other lstat failure, such as a denied
  // permission, counts as an entry, so inside() stops walking there and canonical reports the
  // error.
  return errno == ENOENT || errno == ENOTDIR;
}

// Splits on "\n" and drops a trailing "\r" from each piece. A final newline adds no empty line:
// "a\nb\n" gives two lines and "" gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The 16 MiB limit applies only when file_size succeeds. Text that is not valid UTF-8, binary
// files included, is refused.
Result<std::string> read_text(const fs::path& file, const std::string& shown) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec && size > kLargestRead)
    return fail(Error::computer(shown + ": larger than 16 MiB; use search to find what you need in it"));
  auto text = core::read_file(file);
  if (!text) return fail(Error::computer(shown + ": " + text.error().message()));
  if (!core::is_valid_utf8(*text)) return fail(Error::computer(shown + ": stream did not contain valid UTF-8"));
  return *text;
}

// Short writes are continued and EINTR is retried until every byte is written.
Result<void> write_text(const fs::path& file, const std::string& content, const std::string& shown) {
  auto failure = [&] { return fail(Error::computer("write " + shown + ": " + std::strerror(errno))); };
  // Written in place, not renamed over: the file keeps its mode (a script
  // stays executable).
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure();
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, so errno still describes the write failure.
      auto result = failure();
      ::close(fd);
      return result;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is also reported as a failed write.
  if (::close(fd) != 0) return failure();
  return {};
}

// Numbers every line right-aligned in five columns, then returns up to 12000 characters of that
// numbered text from start. Example: with 30000 characters in total and start 0, it shows
// characters 0 to 11999 and reports 18000 more with start=12000.
Result<std::string> read_tool(NativeWorkspace& ws, const json& arguments) {
  std::string path = string_arg(arguments, "path");
  auto file = VELMOR_TRY(inside(ws.root, path));
  auto text = VELMOR_TRY(read_text(file, path));
  std::string numbered;
  std::size_t number = 0;
  for (auto line : lines_of(text)) numbered += fmt::format("{:>5} {}\n", ++number, line);
  std::size_t total = core::char_count(numbered);
  std::size_t start = 0;
  // start accepts a non-negative integer of either JSON number kind and is clamped to total, so a
  // start past the end yields an empty window. Anything else leaves start at 0.
  if (arguments.is_object())
    if (auto it = arguments.find("start");
        it != arguments.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      start = static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), total));
  std::string_view rest = std::string_view(numbered).substr(core::byte_offset_of_char(numbered, start));
  std::string window(core::prefix_chars(rest, kReadWindow));
  std::size_t shown = core::char_count(window);
  // Text remains only when a full window was shown, so start plus kReadWindow is exactly where the
  // next window begins.
  if (start + shown < total)
    window += fmt::format("\n\u2026 {} more characters; read again with start={}", total - start - shown,
                          start + kReadWindow);
  return window;
}

// Searches tracked files case-insensitively, and -I skips binary files. A git failure gives no
// output and is reported as no matches.
Result<std::string> search_tool(NativeWorkspace& ws, const json& arguments) {
  std::string query(core::trim(string_arg(arguments, "query")));
  if (query.empty()) return fail(Error::computer("search needs `query`"));
  std::string output = git(ws.root, {"grep", "-n", "-i", "-I", "--", query}, ws.limits).value_or("");
  auto lines = lines_of(output);
  if (lines.empty()) return std::string("(no matches)");
  std::string shown;
  // Only the first 60 matching lines are returned, with no note of how many were left out.
  for (std::size_t i = 0; i < lines.size() && i < kSearchLines; ++i)
    shown += (i ? "\n" : "") + std::string(lines[i]);
  return shown;
}

// The find text must occur exactly once, counting non-overlapping matches. In "aaa", find "aa"
// counts one match, so the patch applies. Zero or several matches refuse without writing anything.
Result<std::string> patch_tool(NativeWorkspace& ws, const json& arguments) {
  std::string path = string_arg(arguments, "path");
  auto file = VELMOR_TRY(inside(ws.root, path));
  std::string find = string_arg(arguments, "find");
  if (find.empty()) return fail(Error::computer("patch needs a non-empty `find`"));
  auto text = VELMOR_TRY(read_text(file, path));
  std::size_t count = 0, at = std::string::npos;
  for (auto pos = text.find(find); pos != std::string::npos; pos = text.find(find, pos + find.size())) {
    if (count++ == 0) at = pos;
  }
  if (count != 1)
    return fail(Error::computer(fmt::format(
        "`find` matches {} times in {}; it must match exactly once (include more context)", count, path)));
  // An absent replace argument becomes "", which deletes the matched text.
  text.replace(at, find.size(), string_arg(arguments, "replace"));
  VELMOR_TRY(write_text(file, text, path));
  ++ws.edits;
  ws.notes("changed " + path);
  return "patched " + path;
}

// Creates any missing parent folders, then writes the whole content. An absent content argument
// writes an empty file.
Result<std::string> write_tool(NativeWorkspace& ws, const json& arguments) {
  std::string path = string_arg(arguments, "path");
  auto file = VELMOR_TRY(inside(ws.root, path));
  std::error_code ec;
  // inside() has already resolved the existing part of the path within the repository, so any
  // folders created here lie under it.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(Error::computer("mkdir: " + ec.message()));
  std::string content = string_arg(arguments, "content");
  VELMOR_TRY(write_text(file, content, path));
  ++ws.edits;
  ws.notes(fmt::format("wrote {} ({} bytes)", path, content.size()));
  return "wrote " + path;
}

}  // namespace

// Turns a path the model gave into a real location that must lie inside root. The path is relative
// to root unless absolute, and its final parts need not exist yet.
Result<fs::path> inside(const fs::path& root, const std::string& path) {
  std::string given(core::trim(path));
  if (given.empty()) return fail(Error::computer("needs `path`"));
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  fs::path full = fs::path(given).is_absolute() ? fs::path(given) : root / given;

  std::vector<fs::path> aside;
  fs::path existing = full;
  // Walks up past trailing components that do not exist yet and sets their names aside, so
  // canonical runs on the deepest part that exists. The names are then appended again in order.
  // Example: root/new/dir/file.txt with only root existing canonicalizes root and appends new, dir
  // and file.txt.
  while (no_entry(existing)) {
    fs::path name = existing.filename();
    // A "." or ".." name stops the walk, so it is never appended unresolved. canonical must
    // resolve it instead, and fails if anything before it is missing.
    if (name.empty() || name == "." || name == "..") break;
    aside.push_back(name);
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return fail(Error::computer(path + ": " + ec.message()));
  for (auto it = aside.rbegin(); it != aside.rend(); ++it) resolved /= *it;

  // The comparison is lexical, so root has to be canonical too, as run_native makes it. A path
  // equal to root gives ".", which passes, while one outside starts with "..".
  fs::path below = resolved.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") return fail(Error::computer(path + " is outside the repository"));
  // Any ".git" on the way, in any case (macOS folders ignore case), is a
  // repository's own store: the coder's work goes through files only.
  for (const auto& part : below)
    if (core::to_lower_ascii(part.string()) == ".git") return fail(Error::computer(".git is off limits"));
  return resolved;
}

// Leading "./" prefixes are removed, so "././src" becomes "src". At most 200 tracked paths are
// returned, followed by a count of the rest.
Result<std::string> list_files(const fs::path& root, const std::string& path, const Limits& limits) {
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  std::vector<std::string> args{"ls-files"};
  // git refuses an empty pathspec; no pathspec lists everything.
  if (!rest.empty()) args.insert(args.end(), {"--", std::string(rest)});
  auto output = VELMOR_TRY(git(root, args, limits));
  auto lines = lines_of(output);
  if (lines.empty()) return std::string("(no tracked files there)");
  std::string listed;
  for (std::size_t i = 0; i < lines.size() && i < kListed; ++i) listed += (i ? "\n" : "") + std::string(lines[i]);
  if (lines.size() > kListed) listed += fmt::format("\n\u2026 {} more; list a subfolder", lines.size() - kListed);
  return listed;
}

// Dispatches by exact tool name. "finish" is absent because run_native handles it first; if it
// reached this function it would come back as an unknown tool.
Result<std::string> perform_tool(NativeWorkspace& ws, const std::string& tool, const json& arguments) {
  if (tool == "list") return list_files(ws.root, string_arg(arguments, "path"), ws.limits);
  if (tool == "read") return read_tool(ws, arguments);
  if (tool == "search") return search_tool(ws, arguments);
  if (tool == "patch") return patch_tool(ws, arguments);
  if (tool == "write") return write_tool(ws, arguments);
  // Runs the repo's configured test command through inspect with the workspace's stop check. A
  // hanging suite is therefore stopped by the run limit or by the person.
  if (tool == "test") return inspect(ws.repo, "test", ws.notes, ws.limits, ws.stop);
  return fail(Error::computer("`" + tool +
                              "` is not a tool here. Tools: list, read, search, patch, write, test, finish."));
}

}  // namespace velmor::code
