// The two ledger writers and the `velmor seed` demo set.
#include <algorithm>
#include <ostream>

#include "core/clock.h"
#include "core/random.h"
#include "ledger/ledger.h"

namespace velmor::ledger {

namespace {

// "{prefix}_" and the 32 hexadecimal digits of a fresh version-4 UUID.
std::string fresh_id(std::string_view prefix) {
  std::string uuid = core::uuid_v4();
  std::erase(uuid, '-');
  return std::string(prefix) + "_" + uuid;
}

constexpr std::string_view kDemoPlace = "Ada and her company, Lumen, are based in Lisbon.";
constexpr std::string_view kDemoProcedure = "Always persist ReasonSteps in memory so the path is inspectable";

}  // namespace

// Builds the node locally, asks the store to create it under the store's tenant, and returns the
// local copy. Importance above 1.0 is capped at 1.0, while lower values, negatives included, pass
// through. access_count starts at 0, and last_accessed equals created_at. When the tenant record
// is missing, the create handler writes nothing and still succeeds, so the returned node may not
// exist in the store.
Result<MemoryNode> EngramMemory::add(GraphStore& store, std::string_view content, MemoryKind kind,
                                     double importance) {
  std::string now = core::rfc3339_now();
  MemoryNode node{.id = fresh_id("mem"),
                  .content = std::string(content),
                  .kind = kind == MemoryKind::Procedural ? "procedural" : "semantic",
                  .importance = std::min(importance, 1.0),
                  .access_count = 0,
                  .last_accessed = now,
                  .created_at = now,
                  .tenant = store.tenant(),
                  .metadata_json = "{}"};
  VELMOR_TRY(store.query_map(query::kCreateMemory,
                             {{"tenant", node.tenant},
                              {"id", node.id},
                              {"content", node.content},
                              {"kind", node.kind},
                              {"importance", node.importance},
                              {"access_count", node.access_count},
                              {"last_accessed", node.last_accessed},
                              {"created_at", node.created_at},
                              {"metadata_json", node.metadata_json}}));
  return node;
}

// Relates two memories with a fixed weight of 0.8 and returns the new edge id. The relate handler
// writes nothing and still succeeds when either memory is missing.
Result<std::string> EngramMemory::link(GraphStore& store, std::string_view from_id, std::string_view to_id) {
  std::string id = fresh_id("edge");
  VELMOR_TRY(store.query_map(query::kRelateMemories, {{"from_id", std::string(from_id)},
                                                      {"to_id", std::string(to_id)},
                                                      {"edge_id", id},
                                                      {"weight", 0.8},
                                                      {"created_at", core::rfc3339_now()}}));
  return id;
}

// Writes one fixed demo reason scoped to the store's tenant with full confidence. Each call
// creates another one under a fresh id.
Result<ReasonItem> ReasoningBankStore::ingest_manual(GraphStore& store) {
  ReasonItem item{.id = fresh_id("reason"),
                  .title = "Show the path",
                  .description = "When demoing agent memory, return the ReasonStep chain",
                  .content = "Query Episode-[:HAS_STEP]->ReasonStep and follow NEXT edges.",
                  .source = "manual",
                  .task_signature = "demo/path-visibility",
                  .scope = store.tenant(),
                  .confidence = 1.0,
                  .use_count = 0,
                  .created_at = core::rfc3339_now()};
  VELMOR_TRY(store.query_map(query::kCreateReason, {{"tenant", store.tenant()},
                                                    {"id", item.id},
                                                    {"title", item.title},
                                                    {"description", item.description},
                                                    {"content", item.content},
                                                    {"source", item.source},
                                                    {"task_signature", item.task_signature},
                                                    {"scope", item.scope},
                                                    {"confidence", item.confidence},
                                                    {"use_count", item.use_count},
                                                    {"created_at", item.created_at}}));
  return item;
}

// Connects, adds two memories, links the first to the second and adds the demo reason, stopping at
// the first error. Each run adds new records instead of replacing earlier ones, and the line of
// created ids is printed only when every step succeeded.
Result<void> seed_command(const Config& config, std::ostream& out) {
  GraphStore store = VELMOR_TRY_CTX(GraphStore::connect(config), "connecting to Qdrant");
  // Importances 0.9 and 0.7 put this memory ahead of the procedural one in query_memory's ordering
  // by importance.
  auto place = VELMOR_TRY(EngramMemory::add(store, kDemoPlace, MemoryKind::Semantic, 0.9));
  auto habit = VELMOR_TRY(EngramMemory::add(store, kDemoProcedure, MemoryKind::Procedural, 0.7));
  VELMOR_TRY(EngramMemory::link(store, place.id, habit.id));
  auto reason = VELMOR_TRY(ReasoningBankStore::ingest_manual(store));
  out << "seeded memory=" << place.id << " memory=" << habit.id << " reason=" << reason.id << "\n";
  return {};
}

}  // namespace velmor::ledger
