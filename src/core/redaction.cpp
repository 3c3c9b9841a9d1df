/*
 * Keeps a process-wide list of secret strings under one mutex and replaces each occurrence of them
 * in a given text with the redaction marker, trying longer secrets first.
 */
#include "core/redaction.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/utf8.h"

namespace velmor::core {
namespace {

constexpr std::size_t kShortest = 8;

std::mutex g_secrets_lock;
std::vector<std::string> g_secrets;  // SECRETS, longest first

}  // namespace

void register_secret(std::string_view value) {
  value = trim(value);
  if (value.size() < kShortest) return;
  std::lock_guard lock(g_secrets_lock);
  // A value already registered is dropped, so each secret is stored once.
  if (std::find(g_secrets.begin(), g_secrets.end(), value) != g_secrets.end()) return;
  g_secrets.emplace_back(value);
  // A key that contains another is replaced whole before the shorter one.
  std::stable_sort(g_secrets.begin(), g_secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string redact(std::string text) {
  std::lock_guard lock(g_secrets_lock);
  for (const auto& secret : g_secrets) {
    // The next search starts just past the inserted marker, so text that has already been replaced
    // is not scanned again.
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

}  // namespace velmor::core
