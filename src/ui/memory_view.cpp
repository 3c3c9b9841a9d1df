// The memory view: everything the mind has learned, as stored.
#include "mind/mind.h"
#include "ui/views.h"

namespace velmor::ui {

nlohmann::json memory_json() {
  // The default mind is opened again on every call.
  auto mind = mind::Mind::open_default();
  nlohmann::json memories = nlohmann::json::array();
  // Each element is converted through its nlohmann to_json overload.
  for (const auto& m : mind.memories()) memories.push_back(m);
  nlohmann::json procedures = nlohmann::json::array();
  for (const auto& p : mind::read_list<mind::Procedure>(mind.procedures_file())) procedures.push_back(p);
  nlohmann::json journal = nlohmann::json::array();
  auto entries = mind.journal();
  // The journal is listed in the reverse of the order that mind.journal() returns.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) journal.push_back(*it);
  // "dir" is the folder the mind was opened from, as a plain string.
  return {{"ok", true},
          {"memories", std::move(memories)},
          {"procedures", std::move(procedures)},
          {"journal", std::move(journal)},
          {"dir", mind.dir().string()}};
}

}  // namespace velmor::ui
