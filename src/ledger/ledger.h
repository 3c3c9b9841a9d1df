// The graph ledger: an inspectable property graph of agent memory (tenants,
// memories, reasoning records, episodes, their reasoning steps and the
// edges between them) kept in Qdrant, which serves only as a keyed JSON
// document store. Writers speak to it in a fixed set of Cypher-shaped
// query texts; GraphStore recognises exactly those and refuses any other.
// Only the command line uses the ledger (`velmor seed`, `velmor ping`).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"

namespace velmor::ledger {

// A query parameter: text, 64-bit integer or 64-bit float.
using QueryParam = std::variant<std::string, std::int64_t, double>;
using QueryParams = std::vector<std::pair<std::string, QueryParam>>;
// One result row: column name to its value as text.
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

// The sixteen query texts GraphStore::query_map understands. Surrounding
// white space is ignored; any change inside a text makes it unknown.
namespace query {
inline constexpr std::string_view kMergeTenant =
    "MERGE (t:Tenant {id: $tenant})\nON CREATE SET t.created_at = $now\nRETURN t.id AS id";
inline constexpr std::string_view kCreateMemory =
    "MATCH (t:Tenant {id: $tenant})\nCREATE (m:Memory {\n  id: $id,\n  content: $content,\n"
    "  kind: $kind,\n  importance: $importance,\n  access_count: $access_count,\n"
    "  last_accessed: $last_accessed,\n  created_at: $created_at,\n  tenant: $tenant,\n"
    "  metadata_json: $metadata_json\n})\nCREATE (t)-[:HAS_MEMORY]->(m)\nRETURN m.id AS id";
inline constexpr std::string_view kCreateReason =
    "MATCH (t:Tenant {id: $tenant})\nCREATE (r:Reason {\n  id: $id,\n  title: $title,\n"
    "  description: $description,\n  content: $content,\n  source: $source,\n"
    "  task_signature: $task_signature,\n  scope: $scope,\n  confidence: $confidence,\n"
    "  use_count: $use_count,\n  created_at: $created_at,\n  tenant: $tenant\n})\n"
    "CREATE (t)-[:HAS_REASON]->(r)\nRETURN r.id AS id";
inline constexpr std::string_view kCreateEpisode =
    "MATCH (t:Tenant {id: $tenant})\nCREATE (e:Episode {\n  id: $id,\n  query: $query,\n"
    "  tenant: $tenant,\n  created_at: $created_at\n})\nCREATE (t)-[:HAS_EPISODE]->(e)\n"
    "RETURN e.id AS id";
inline constexpr std::string_view kCreateStep =
    "MATCH (e:Episode {id: $episode_id})\nCREATE (s:ReasonStep {\n  id: $id,\n"
    "  ordinal: $ordinal,\n  thought: $thought,\n  action: $action,\n"
    "  session_id: $session_id,\n  tenant: $tenant,\n  created_at: $created_at\n})\n"
    "CREATE (e)-[:HAS_STEP]->(s)\nRETURN s.id AS id";
inline constexpr std::string_view kLinkNext =
    "MATCH (a:ReasonStep {id: $from_id})\nMATCH (b:ReasonStep {id: $to_id})\n"
    "CREATE (a)-[:NEXT]->(b)\nRETURN a.id AS from_id, b.id AS to_id";
inline constexpr std::string_view kUsedMemory =
    "MATCH (s:ReasonStep {id: $step_id})\nMATCH (m:Memory {id: $memory_id})\n"
    "CREATE (s)-[:USED_MEMORY]->(m)\nSET m.access_count = coalesce(m.access_count, 0) + 1,\n"
    "    m.last_accessed = $now\nRETURN s.id AS step_id";
inline constexpr std::string_view kUsedReason =
    "MATCH (s:ReasonStep {id: $step_id})\nMATCH (r:Reason {id: $reason_id})\n"
    "CREATE (s)-[:USED_REASON]->(r)\nSET r.use_count = coalesce(r.use_count, 0) + 1\n"
    "RETURN s.id AS step_id";
inline constexpr std::string_view kRelateMemories =
    "MATCH (a:Memory {id: $from_id})\nMATCH (b:Memory {id: $to_id})\n"
    "CREATE (a)-[e:RELATED_TO {id: $edge_id, weight: $weight, created_at: $created_at}]->(b)\n"
    "RETURN e.id AS id";
inline constexpr std::string_view kFindMemories =
    "MATCH (m:Memory {tenant: $tenant})\nWHERE toLower(m.content) CONTAINS toLower($needle)\n"
    "   OR toLower(m.kind) = toLower($needle)\n"
    "RETURN m.id AS id, m.content AS content, m.kind AS kind,\n"
    "       m.importance AS importance, m.access_count AS access_count\n"
    "ORDER BY m.importance DESC\nLIMIT $limit";
inline constexpr std::string_view kFindReasons =
    "MATCH (r:Reason)\nWHERE r.tenant = $tenant OR r.scope = $tenant OR r.scope = 'global'\n"
    "RETURN r.id AS id, r.title AS title, r.description AS description,\n"
    "       r.content AS content, r.source AS source, r.confidence AS confidence,\n"
    "       r.task_signature AS task_signature\n"
    "ORDER BY r.confidence DESC, r.use_count DESC\nLIMIT $limit";
inline constexpr std::string_view kEpisodePath =
    "MATCH (e:Episode {id: $episode_id})-[:HAS_STEP]->(s:ReasonStep)\n"
    "OPTIONAL MATCH (s)-[:NEXT]->(n:ReasonStep)\n"
    "OPTIONAL MATCH (s)-[:USED_MEMORY]->(m:Memory)\n"
    "OPTIONAL MATCH (s)-[:USED_REASON]->(r:Reason)\n"
    "RETURN s.id AS step_id, s.ordinal AS ordinal, s.thought AS thought, s.action AS action,\n"
    "       n.id AS next_id, collect(DISTINCT m.id) AS memory_ids, "
    "collect(DISTINCT r.id) AS reason_ids\n"
    "ORDER BY s.ordinal ASC";
inline constexpr std::string_view kCountByLabel = "MATCH (n)\nRETURN labels(n)[0] AS label, count(*) AS c";
inline constexpr std::string_view kCountNodes = "MATCH (n)\nRETURN count(n) AS nodes";
inline constexpr std::string_view kCountEdges = "MATCH ()-[r]->()\nRETURN count(r) AS edges";
inline constexpr std::string_view kDeleteAll = "MATCH (n)\nDETACH DELETE n\nRETURN count(n) AS deleted";
}  // namespace query

// The Qdrant point id of a node: 64-bit FNV-1a of the id's UTF-8 bytes,
// with 0 and 1 both mapped to 1.
std::uint64_t point_id(std::string_view node_id);

// "{graph with every non-ASCII-alphanumeric byte as _}_{suffix}".
std::string collection_name(std::string_view graph, std::string_view suffix);

// One connection to the ledger. No internal locking: calls are sequential
// HTTP requests from the calling thread. Every HTTP or Qdrant problem is
// kind Qdrant ("qdrant: ..."); nothing is retried.
class GraphStore {
 public:
  // Builds the store (base URL without trailing "/", the optional api-key,
  // graph and tenant from `config`), creates whichever of the six
  // collections is missing and the tenant's record if absent.
  static Result<GraphStore> connect(const Config& config);

  // Runs one of the recognised query texts (see `query`). Unknown texts and
  // missing required parameters are kind Schema and write nothing. A MATCH
  // on nodes that do not exist gives no rows rather than an error.
  Result<Rows> query_map(std::string_view text, const QueryParams& params);

  const std::string& base_url() const { return base_url_; }
  const std::string& graph() const { return graph_; }
  const std::string& tenant() const { return tenant_; }
  std::string col(std::string_view suffix) const { return collection_name(graph_, suffix); }

 private:
  GraphStore(const Config& config);

  Result<nlohmann::json> request(std::string_view method, const std::string& path);
  Result<nlohmann::json> request_json(std::string_view method, const std::string& path,
                                      const nlohmann::json& body);

  Result<void> ensure_collections();
  Result<void> ensure_tenant();
  Result<std::optional<nlohmann::json>> get_payload(std::string_view suffix, std::string_view id);
  Result<std::vector<nlohmann::json>> scroll(std::string_view suffix, const nlohmann::json& filter);
  Result<void> upsert(std::string_view suffix, std::string_view id, const nlohmann::json& payload);
  Result<std::uint64_t> count_points(std::string_view suffix);

  Result<Rows> create_point(std::string_view suffix, const std::vector<std::string_view>& keys,
                            const QueryParams& params);
  Result<Rows> create_step(const QueryParams& params);
  Result<Rows> link_next(const QueryParams& params);
  Result<Rows> link_used(const QueryParams& params, std::string_view target_suffix,
                         std::string_view target_param, std::string_view list_key,
                         std::string_view counter_key, bool stamps_access);
  Result<Rows> relate_memories(const QueryParams& params);
  Result<Rows> query_memory(const QueryParams& params);
  Result<Rows> query_reasons(const QueryParams& params);
  Result<Rows> query_path(const QueryParams& params);
  Result<Rows> count_nodes();
  Result<Rows> delete_all();

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string graph_;
  std::string tenant_;
  std::chrono::milliseconds connect_timeout_{5000};
  std::chrono::milliseconds timeout_{30000};
};

enum class MemoryKind { Semantic, Procedural };

// The values written for one memory node.
struct MemoryNode {
  std::string id;
  std::string content;
  std::string kind;  // "semantic" or "procedural"
  double importance = 0;
  std::int64_t access_count = 0;
  std::string last_accessed;
  std::string created_at;
  std::string tenant;
  std::string metadata_json;
};

// The values written for one reasoning record.
struct ReasonItem {
  std::string id;
  std::string title;
  std::string description;
  std::string content;
  std::string source;
  std::string task_signature;
  std::string scope;
  double confidence = 0;
  std::int64_t use_count = 0;
  std::string created_at;
};

// Memory nodes (engrams) and the RELATED_TO edges between them. Stateless:
// each call sends one query and returns what it wrote.
struct EngramMemory {
  // A new "mem_{uuid}" node; importance is capped at 1.0. Without a tenant
  // record nothing is written and the node is still returned.
  static Result<MemoryNode> add(GraphStore& store, std::string_view content, MemoryKind kind,
                                double importance);
  // A new "edge_{uuid}" relation of weight 0.8; when either memory is
  // missing nothing is written and the id is still returned.
  static Result<std::string> link(GraphStore& store, std::string_view from_id,
                                  std::string_view to_id);
};

// Reasoning records: how to approach a kind of task.
struct ReasoningBankStore {
  // The demo record "Show the path", scoped to the store's tenant.
  static Result<ReasonItem> ingest_manual(GraphStore& store);
};

// The `velmor seed` action: connects ("connecting to Qdrant" on failure),
// writes two memories, the edge between them and one reasoning record, and
// writes "seeded memory={id} memory={id} reason={id}\n" to `out`. A later
// failure is returned as it is; what was written stays.
Result<void> seed_command(const Config& config, std::ostream& out);

}  // namespace velmor::ledger
