/*
 * Keeps the sign-in tokens on disk as one JSON file in the auth directory. load reads the file and
 * validates it strictly, save writes it back with owner-only access, and forget deletes it. The
 * tokens go to core::register_secret both when they are decoded and before they are saved. The
 * directory is taken from VELMOR_AUTH_HOME when that is not blank, and otherwise from
 * Config::home_dir().
 */
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/redaction.h"
#include "core/utf8.h"
#include "model/chatgpt_auth.h"

namespace velmor::model {
namespace {

using nlohmann::ordered_json;

std::optional<std::string> optional_text(const ordered_json& file, const char* key, bool* ok) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return std::nullopt;
  // A value that is present but of the wrong type clears ok, so decode rejects the whole file. An
  // absent or null value simply gives no value.
  if (!it->is_string()) *ok = false;
  return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

std::optional<ChatGptAuth> decode(const std::string& text) {
  // Parsing runs without exceptions. Invalid JSON yields a discarded value, which then fails the
  // object test.
  ordered_json file = ordered_json::parse(text, nullptr, false);
  if (!file.is_object()) return std::nullopt;
  auto access = file.find("access_token");
  auto refresh = file.find("refresh_token");
  auto expires = file.find("expires_at");
  if (access == file.end() || !access->is_string()) return std::nullopt;
  if (refresh == file.end() || !refresh->is_string()) return std::nullopt;
  // expires_at must be a non-negative integer. A negative, fractional or quoted time makes the
  // whole file unusable.
  if (expires == file.end() || !expires->is_number_unsigned()) return std::nullopt;

  bool ok = true;
  ChatGptAuth auth;
  auth.access_token = access->get<std::string>();
  auth.refresh_token = refresh->get<std::string>();
  auth.expires_at = expires->get<std::uint64_t>();
  // A missing or null client_id becomes empty text.
  auth.client_id = optional_text(file, "client_id", &ok).value_or("");
  auth.email = optional_text(file, "email", &ok);
  auth.id_token = optional_text(file, "id_token", &ok);
  if (!ok) return std::nullopt;
  // Tokens are registered only after the file has passed every check.
  core::register_secret(auth.access_token);
  core::register_secret(auth.refresh_token);
  if (auth.id_token) core::register_secret(*auth.id_token);
  return auth;
}

}  // namespace

namespace oauth {

std::filesystem::path auth_dir() {
  // A variable that is empty or only white space is ignored, and the home directory is used
  // instead.
  if (auto home = core::get_env("VELMOR_AUTH_HOME"); home && !core::trim(*home).empty())
    return std::filesystem::path(*home) / "auth";
  return Config::home_dir() / "auth";
}

std::filesystem::path auth_file() { return auth_dir() / "chatgpt.json"; }

}  // namespace oauth

std::optional<ChatGptAuth> ChatGptAuth::load() {
  auto text = core::read_file(oauth::auth_file());
  // A missing or unreadable file gives the same nullopt as a malformed one.
  if (!text) return std::nullopt;
  return decode(*text);
}

Result<void> ChatGptAuth::save() const {
  // The tokens are registered before writing, whether or not they came through decode.
  core::register_secret(access_token);
  core::register_secret(refresh_token);
  if (id_token) core::register_secret(*id_token);
  auto dir = oauth::auth_dir();
  if (auto made = core::create_dirs(dir); !made) return fail(Error::config(made.error().message()));

  std::string text;
  core::JsonWriter w(text, core::JsonWriter::Layout::Indented);
  w.begin_object();
  w.key("access_token"), w.text(access_token);
  w.key("refresh_token"), w.text(refresh_token);
  w.key("expires_at"), w.number(expires_at);
  w.key("client_id"), w.text(client_id);
  w.key("email"), w.optional_text(email);
  w.key("id_token"), w.optional_text(id_token);
  w.end_object();
  if (!w.ok()) return fail(Error::config("auth encode: " + w.error()));
  text += "\n";

  // Owner-only from the first byte, so the tokens are never readable by
  // others, not even between the write and a later chmod.
  auto written = core::write_file_atomic(oauth::auth_file(), text, core::FileAccess::OwnerOnly);
  if (!written) return fail(Error::config(written.error().message()));
  return {};
}

Result<void> ChatGptAuth::forget() {
  auto path = oauth::auth_file();
  // A file that is already gone counts as success, so forgetting twice does no harm.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::config("remove " + path.string() + ": " + std::strerror(errno)));
  return {};
}

}  // namespace velmor::model
