/*
 * Renders errors as text and nests them under context words. Every rendering passes through redact
 * before it is returned.
 */
#include "core/error.h"

#include "core/redaction.h"

namespace velmor::core {
namespace {

const char* kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Qdrant: return "qdrant: ";
    case ErrorKind::Config: return "config: ";
    case ErrorKind::Schema: return "schema: ";
    case ErrorKind::NotFound: return "not found: ";
    case ErrorKind::Inference: return "inference: ";
    case ErrorKind::Computer: return "computer: ";
    case ErrorKind::Other: return "";
  }
  return "";
}

}  // namespace

Error Error::context(std::string words) const& { return Error(*this).context(std::move(words)); }

// The wrapper's first cause is this error's own rendered text, prefix included, followed by its
// causes moved over in order. For example, wrapping config "x" under "load" gives message "load"
// with causes ["config: x", ...]. root_kind carries the innermost kind through any number of
// wraps.
Error Error::context(std::string words) && {
  Error outer(ErrorKind::Other, std::move(words));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(to_string());
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  outer.root_kind_ = root_kind();
  return outer;
}

std::string Error::to_string() const { return redact(kind_prefix(kind_) + message_); }

std::string Error::long_form() const {
  std::string out = std::string(kind_prefix(kind_)) + message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return redact(std::move(out));
}

std::string Error::report() const {
  std::string out = std::string("Error: ") + kind_prefix(kind_) + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    for (const auto& c : causes_) out += "    " + c + "\n";
  }
  return redact(std::move(out));
}

}  // namespace velmor::core
