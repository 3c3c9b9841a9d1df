// A .env reader: KEY=value lines, "#" comments, an optional "export "
// prefix, and single, double or no quotes around the value.
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/environment.h"
#include "core/utf8.h"

namespace velmor::core {
namespace {

// Which .env file gave each variable its value, so that a key is never sent
// to an address that a different file chose.
struct Loaded {
  std::filesystem::path file;
  std::string value;
};
std::mutex g_origins_lock;
std::map<std::string, Loaded> g_origins;  // ORIGINS

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

// Parses the value part of a line; nullopt when it cannot be read (an
// unterminated quote).
std::optional<std::string> parse_value(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::string();
  char q = v.front();
  if (q == '"' || q == '\'') {
    std::string out;
    std::size_t i = 1;
    for (; i < v.size() && v[i] != q; ++i) {
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        out += v[i];
      }
    }
    if (i >= v.size()) return std::nullopt;
    auto rest = trim(v.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return out;
  }
  // Unquoted: an inline comment starts at " #".
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  return std::string(trim(v));
}

}  // namespace

void record_dotenv_origin(const std::string& name, const std::filesystem::path& file,
                          const std::string& value) {
  std::lock_guard lock(g_origins_lock);
  g_origins[name] = Loaded{file, value};
}

std::string setting_place(const std::string& name) {
  auto now = get_env(name);
  std::lock_guard lock(g_origins_lock);
  auto it = g_origins.find(name);
  // A value changed since it was loaded was set by someone else.
  if (it == g_origins.end() || !now || *now != it->second.value) return "the environment";
  return it->second.file.string();
}

void load_dotenv_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // Editors on some systems start a file with a byte-order mark.
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = trim(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string_view::npos) return;
    std::string key(trim(l.substr(0, eq)));
    if (!valid_key(key)) return;
    auto value = parse_value(l.substr(eq + 1));
    if (!value || !is_valid_utf8(*value)) return;
    if (get_env(key)) continue;
    set_env(key, *value);
    record_dotenv_origin(key, path, *value);
  }
}

}  // namespace velmor::core
